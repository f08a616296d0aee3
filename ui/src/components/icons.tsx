import type { ReactNode } from 'react';

export interface IconProps {
  size: number;
  strokeWidth: number;
  stroke?: string;
}

function Icon({ size, strokeWidth, stroke = 'currentColor', children }: IconProps & { children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={stroke}
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const FingerprintIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M5.3 7.5A8 8 0 0 1 20 12.5v1" />
    <path d="M4 13.5c0-1.4.3-2.7.8-3.9" />
    <path d="M7.6 20.3c-.9-1.9-1.3-4.1-1.3-6.5a5.7 5.7 0 0 1 11.4 0v1.2" />
    <path d="M17.3 18.8c.2-.6.3-1.2.4-1.9" />
    <path d="M9.2 13.8a2.8 2.8 0 0 1 5.6 0v1c0 1.5.3 3 .8 4.3" />
    <path d="M12 13.8v1c0 2.3.5 4.4 1.4 6.2" />
  </Icon>
);

export const LaptopIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="4" y="5" width="16" height="11" rx="1.5" />
    <path d="M2 19h20" />
  </Icon>
);

export const DesktopIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="3" y="4" width="18" height="12" rx="1.5" />
    <path d="M9 20h6M12 16v4" />
  </Icon>
);

export const PlugIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M9 3v5M15 3v5M7 8h10v3a5 5 0 0 1-10 0V8zM12 16v5" />
  </Icon>
);

export const LockClosedIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="5" y="11" width="14" height="10" rx="2" />
    <path d="M8 11V7a4 4 0 0 1 8 0v4" />
  </Icon>
);

export const LockOpenIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="5" y="11" width="14" height="10" rx="2" />
    <path d="M8 11V7a4 4 0 0 1 7.46-2" />
  </Icon>
);

export const NoConnectionIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M3 3l18 18" />
    <path d="M9 16.5a4.5 4.5 0 0 1 6 0" />
    <path d="M5.5 12.5a10 10 0 0 1 4-2.4" />
    <path d="M14.5 10.2a10 10 0 0 1 4 2.3" />
  </Icon>
);

export const IPhoneIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="6.5" y="2.5" width="11" height="19" rx="2.5" />
    <path d="M10.5 5.5h3" />
  </Icon>
);

export const AndroidIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="6.5" y="2.5" width="11" height="19" rx="2.5" />
    <circle cx="12" cy="5.5" r="0.7" />
  </Icon>
);

export const CheckIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M5 12.5l4.5 4.5L19 7.5" />
  </Icon>
);

export const BluetoothIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M7 7l10 10-5 5V2l5 5L7 17" />
  </Icon>
);

export const PlusIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M12 5v14M5 12h14" />
  </Icon>
);

export const PencilIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M4 20h4L19 9a2.1 2.1 0 0 0-3-3L5 17v3z" />
    <path d="M14.5 7.5l3 3" />
  </Icon>
);

export function DeviceIcon({ kind, ...p }: IconProps & { kind: string }) {
  return kind === 'desktop' ? <DesktopIcon {...p} /> : <LaptopIcon {...p} />;
}

export function PhoneIcon({ platform, ...p }: IconProps & { platform: string }) {
  return platform === 'android' ? <AndroidIcon {...p} /> : <IPhoneIcon {...p} />;
}
