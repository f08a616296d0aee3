import { describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/react';
import { create } from 'qrcode/lib/core/qrcode.js';
import { qrDrawing } from '../../src/qr';
import { QrCode } from '../../src/components/QrCode';

vi.mock('../../src/qr', async (importOriginal) => {
  const orig = await importOriginal<typeof import('../../src/qr')>();
  return { ...orig, qrDrawing: vi.fn(orig.qrDrawing) };
});

const RUN = /M(\d+) (\d+)h(\d+)v1h-(\d+)z/y;

// Reads the path back into a module grid, checking its grammar on the way.
function rasterize(path: string, n: number): boolean[][] {
  const grid = Array.from({ length: n }, () => Array<boolean>(n).fill(false));
  RUN.lastIndex = 0;
  let m: RegExpExecArray | null;
  let consumed = 0;
  while ((m = RUN.exec(path))) {
    const [a, y, w, back] = m.slice(1).map(Number);
    expect(back).toBe(w);
    expect(w).toBeGreaterThan(0);
    expect(a + w).toBeLessThanOrEqual(n);
    for (let x = a; x < a + w; x++) {
      expect(grid[y][x]).toBe(false);
      grid[y][x] = true;
    }
    consumed = RUN.lastIndex;
  }
  expect(consumed).toBe(path.length);
  return grid;
}

// The 15 format bits next to the top-left finder, read down column 8.
function formatLevelBits(grid: boolean[][]): number {
  const n = grid.length;
  let bits = 0;
  for (let i = 0; i < 15; i++) {
    const row = i < 6 ? i : i < 8 ? i + 1 : n - 15 + i;
    if (grid[row][8]) bits |= 1 << i;
  }
  return (bits ^ 0x5412) >> 13;
}

const urls = ['quillmere://pair/K7Q2-9XTR', 'quillmere://pair/' + 'A'.repeat(120), 'quillmere://pair/ÉTÉ-été'];

describe('qrDrawing', () => {
  it.each(urls)('draws every dark module once, as maximal runs: %s', (url) => {
    const { modules } = create(url, { errorCorrectionLevel: 'L' });
    const { size, path } = qrDrawing(url);
    expect(size).toBe(modules.size);
    expect((size - 17) % 4).toBe(0);
    const grid = rasterize(path, size);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) expect(grid[y][x]).toBe(Boolean(modules.get(y, x)));
    }
    // Maximal runs: no run starts right after a dark module of the same row.
    RUN.lastIndex = 0;
    let m: RegExpExecArray | null;
    while ((m = RUN.exec(path))) {
      const [a, y, w] = m.slice(1).map(Number);
      if (a > 0) expect(grid[y][a - 1]).toBe(false);
      if (a + w < size) expect(grid[y][a + w]).toBe(false);
    }
  });

  it('ends runs at the last column and never carries them into the next row', () => {
    const { size, path } = qrDrawing(urls[0]);
    // The top-right finder's first row is a run of seven ending at the last column.
    expect(path).toContain(`M${size - 7} 0h7v1h-7zM0 1h1v1h-1z`);
    expect(path.startsWith('M0 0h7v1h-7z')).toBe(true);
  });

  it('is level L in the drawn symbol itself', () => {
    for (const url of urls) {
      const { size, path } = qrDrawing(url);
      expect(formatLevelBits(rasterize(path, size))).toBe(0b01);
    }
  });

  it('picks the smallest version for a short link', () => {
    // 26 characters in byte mode fit version 2 at level L (32 bytes), not version 1 (17).
    expect(qrDrawing(urls[0]).size).toBe(25);
  });
});

describe('QrCode', () => {
  it('draws one crisp path on an n×n view box with its accessible name', () => {
    const { getByRole, container } = render(<QrCode value={urls[0]} size={198} />);
    const svg = getByRole('img', { name: 'Code QR d’association' });
    const n = qrDrawing(urls[0]).size;
    expect(svg.getAttribute('viewBox')).toBe(`0 0 ${n} ${n}`);
    expect(svg.getAttribute('width')).toBe('198');
    expect(svg.getAttribute('shape-rendering')).toBe('crispEdges');
    const paths = container.querySelectorAll('path');
    expect(paths).toHaveLength(1);
    expect(paths[0].getAttribute('fill')).toBe('#1D1D1F');
  });

  it('computes the path again only when the value changes', () => {
    const spy = vi.mocked(qrDrawing);
    spy.mockClear();
    const { rerender } = render(<QrCode value={urls[0]} size={198} />);
    rerender(<QrCode value={urls[0]} size={198} />);
    rerender(<QrCode value={urls[0]} size={150} />);
    expect(spy).toHaveBeenCalledTimes(1);
    rerender(<QrCode value={urls[1]} size={150} />);
    expect(spy).toHaveBeenCalledTimes(2);
  });

  it('draws nothing for text the encoder refuses', () => {
    const { container } = render(<QrCode value="" size={198} />);
    expect(container.querySelector('svg')).toBeNull();
  });
});
