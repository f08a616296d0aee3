// Width of the charge bar in the 26×13 drawing. Math.round rounds halves up
// for positive values, and 18 × level / 100 is exact at every half.
export function batteryChargeWidth(level: number): number {
  return Math.max(2, Math.round((18 * level) / 100));
}

export function BatteryGlyph({ width, height, level }: { width: number; height: number; level: number }) {
  return (
    <svg width={width} height={height} viewBox="0 0 26 13" aria-hidden="true" focusable="false">
      <rect x="0.75" y="0.75" width="21.5" height="11.5" rx="3.25" fill="none" stroke="#A1A1A6" strokeWidth="1.5" />
      <rect x="2.5" y="2.5" width={batteryChargeWidth(level)} height="8" rx="1.75" fill="#1D1D1F" />
      <path d="M24.25 4.75v3.5" stroke="#A1A1A6" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}
