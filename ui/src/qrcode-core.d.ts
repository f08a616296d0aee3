// The encoder's core module has no typings of its own; only what we use.
declare module 'qrcode/lib/core/qrcode.js' {
  export interface QrSymbol {
    modules: { size: number; get(row: number, col: number): number | boolean };
    version: number;
    errorCorrectionLevel: { bit: number };
    maskPattern: number;
  }
  export function create(text: string, options: { errorCorrectionLevel: 'L' | 'M' | 'Q' | 'H' }): QrSymbol;
}
