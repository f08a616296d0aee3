import { describe, expect, it } from 'vitest';
import { lastSeenText, pairedOnText } from '../../src/dates';

// The suite runs with TZ=Europe/Paris (vite.config.ts); times below are local.
const local = (y: number, mo: number, d: number, h = 12, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s);
const iso = (d: Date) => d.toISOString();

describe('zone', () => {
  it('runs in the pinned zone', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Paris');
  });
});

describe('lastSeenText', () => {
  const now = local(2026, 3, 10, 15, 0);
  const cases: Array<[string, string | null, Date, string]> = [
    ['null', null, now, 'jamais vu'],
    ['empty', '', now, 'jamais vu'],
    ['59 s ago', iso(new Date(now.getTime() - 59_000)), now, 'vu à l’instant'],
    ['in the future', iso(new Date(now.getTime() + 3_600_000)), now, 'vu à l’instant'],
    ['61 s ago', iso(new Date(now.getTime() - 61_000)), now, 'vu il y a 1 min'],
    ['59 min 59 s ago', iso(new Date(now.getTime() - 3_599_000)), now, 'vu il y a 59 min'],
    ['60 min ago, same day', iso(local(2026, 3, 10, 14, 0)), now, 'vu à 14:00'],
    ['morning, padded', iso(local(2026, 3, 10, 9, 5)), now, 'vu à 09:05'],
    ['23:10 the day before, at 00:30', iso(local(2026, 3, 9, 23, 10)), local(2026, 3, 10, 0, 30), 'vu hier, 23:10'],
    ['yesterday across a month', iso(local(2026, 2, 28, 8, 0)), local(2026, 3, 1, 10, 0), 'vu hier, 08:00'],
    ['yesterday across a year', iso(local(2025, 12, 31, 22, 45)), local(2026, 1, 1, 9, 0), 'vu hier, 22:45'],
    ['yesterday across the spring DST change', iso(local(2026, 3, 28, 23, 0)), local(2026, 3, 29, 12, 0), 'vu hier, 23:00'],
    ['two days ago', iso(local(2026, 3, 8, 12, 0)), now, 'vu le 8 mars'],
    ['earlier year, no year', iso(local(2024, 3, 3, 12, 0)), now, 'vu le 3 mars'],
    ['Z timestamp shown in local time', '2026-03-10T08:05:00Z', now, 'vu à 09:05'],
    ['not a timestamp', 'hier', now, 'jamais vu'],
  ];
  it.each(cases)('%s', (_name, ts, at, text) => {
    expect(lastSeenText(ts, at)).toBe(text);
  });
});

describe('pairedOnText', () => {
  const now = local(2026, 6, 15);
  const cases: Array<[string, string, Date, string]> = [
    ['this year', iso(local(2026, 3, 3)), now, 'Associé le 3 mars'],
    ['earlier year', iso(local(2024, 3, 3)), now, 'Associé le 3 mars 2024'],
    ['local new year differs from UTC', '2025-12-31T23:30:00Z', local(2026, 1, 5), 'Associé le 1 janvier'],
    ['last day of the previous year', iso(local(2025, 12, 31, 23, 59)), local(2026, 1, 1, 0, 1), 'Associé le 31 décembre 2025'],
    ['first of the month', iso(local(2026, 1, 1)), now, 'Associé le 1 janvier'],
    ['not a timestamp', 'n/a', now, ''],
  ];
  it.each(cases)('%s', (_name, ts, at, text) => {
    expect(pairedOnText(ts, at)).toBe(text);
  });
});
