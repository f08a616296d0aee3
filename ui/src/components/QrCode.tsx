import { useMemo } from 'react';
import { qrDrawing, type QrDrawing } from '../qr';

function tryDrawing(value: string): QrDrawing | null {
  try {
    return qrDrawing(value);
  } catch {
    // Text the encoder refuses (empty, too long): leave the box empty rather
    // than take the page down.
    return null;
  }
}

export function QrCode({ value, size }: { value: string; size: number }) {
  const drawing = useMemo(() => tryDrawing(value), [value]);
  if (!drawing) return null;
  return (
    <svg
      width={size}
      height={size}
      viewBox={`0 0 ${drawing.size} ${drawing.size}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label="Code QR d’association"
      style={{ display: 'block' }}
    >
      <path d={drawing.path} fill="#1D1D1F" />
    </svg>
  );
}
