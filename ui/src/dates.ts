// Date texts of the home screen, in fr-FR and the page's local time zone.

const timeOfDay = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
const dayMonth = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long' });
const dayMonthYear = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });

function parse(ts: string | null | undefined): Date | null {
  if (typeof ts !== 'string' || ts === '') return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? null : d;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A timestamp the page cannot read counts as never seen: formatting an invalid
// date would throw and take the whole screen down.
export function lastSeenText(lastSeenAt: string | null | undefined, now: Date): string {
  const t = parse(lastSeenAt);
  if (!t) return 'jamais vu';
  const m = Math.trunc((now.getTime() - t.getTime()) / 60000);
  if (m < 1) return 'vu à l’instant';
  if (m < 60) return `vu il y a ${m} min`;
  if (sameDay(t, now)) return `vu à ${timeOfDay.format(t)}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(t, yesterday)) return `vu hier, ${timeOfDay.format(t)}`;
  return `vu le ${dayMonth.format(t)}`;
}

// An unreadable pairing date shows no line rather than a broken one.
export function pairedOnText(pairedAt: string | null | undefined, now: Date): string {
  const t = parse(pairedAt);
  if (!t) return '';
  const fmt = t.getFullYear() === now.getFullYear() ? dayMonth : dayMonthYear;
  return `Associé le ${fmt.format(t)}`;
}
