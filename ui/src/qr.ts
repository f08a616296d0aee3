import { create } from 'qrcode/lib/core/qrcode.js';

export interface QrDrawing {
  size: number; // modules per side
  path: string;
}

// One path of horizontal runs of dark modules, one unit per module, no quiet
// zone: its size follows the number of runs, not the number of modules.
export function qrDrawing(value: string): QrDrawing {
  const { modules } = create(value, { errorCorrectionLevel: 'L' });
  const n = modules.size;
  let path = '';
  for (let y = 0; y < n; y++) {
    let x = 0;
    while (x < n) {
      if (!modules.get(y, x)) {
        x++;
        continue;
      }
      const a = x;
      while (x < n && modules.get(y, x)) x++;
      const w = x - a;
      path += `M${a} ${y}h${w}v1h-${w}z`;
    }
  }
  return { size: n, path };
}
