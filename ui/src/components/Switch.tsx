// Shows the value it is given and nothing else: a click only reports the wish;
// the switch moves when the agent's next state says so.
export function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (next: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={() => onChange(!on)}
      style={{
        width: 46,
        height: 28,
        borderRadius: 14,
        border: 'none',
        padding: 3,
        margin: 0,
        flexShrink: 0,
        boxSizing: 'border-box',
        background: on ? '#2563D9' : '#E3E3E8',
        display: 'flex',
        justifyContent: on ? 'flex-end' : 'flex-start',
        alignItems: 'center',
      }}
    >
      <span style={{ display: 'block', width: 22, height: 22, borderRadius: '50%', background: '#FFFFFF' }} />
    </button>
  );
}
