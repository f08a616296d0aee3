import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { BatteryGlyph, batteryChargeWidth } from '../../src/components/BatteryGlyph';

describe('batteryChargeWidth', () => {
  it.each([
    [0, 2],
    [1, 2],
    [5, 2],
    [6, 2],
    [9, 2],
    [10, 2],
    [14, 3],
    [25, 5],
    [50, 9],
    [75, 14],
    [99, 18],
    [100, 18],
  ])('level %i draws %i units', (level, width) => {
    expect(batteryChargeWidth(level)).toBe(width);
  });

  it('draws the body, the charge and the terminal, hidden from assistive technology', () => {
    const { container } = render(<BatteryGlyph width={24} height={12} level={50} />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 26 13');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual(['24', '12']);
    const [body, charge] = svg.querySelectorAll('rect');
    expect(body.getAttribute('stroke')).toBe('#A1A1A6');
    expect(charge.getAttribute('width')).toBe('9');
    expect(svg.querySelector('path')!.getAttribute('d')).toBe('M24.25 4.75v3.5');
  });
});
