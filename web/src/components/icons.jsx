// Line icons: drawn in a 24-unit box with the current text colour.

function LineIcon({ size, children }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function MicIcon({ size = 11 }) {
  return (
    <LineIcon size={size}>
      <rect x="9" y="2" width="6" height="12" rx="3" />
      <path d="M5 10v1a7 7 0 0 0 14 0v-1" />
      <path d="M12 18v4" />
    </LineIcon>
  );
}

export function AlertIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <circle cx="12" cy="12" r="10" />
      <path d="M12 7v6" />
      <path d="M12 16.5v.5" />
    </LineIcon>
  );
}

export function CheckIcon({ size = 12 }) {
  return (
    <LineIcon size={size}>
      <path d="M4 12.5l5 5L20 6.5" />
    </LineIcon>
  );
}

export function GearIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />
    </LineIcon>
  );
}

export function PadlockIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </LineIcon>
  );
}

export function EnvelopeIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3 7l9 6 9-6" />
    </LineIcon>
  );
}

export function InfoIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <circle cx="12" cy="12" r="10" />
      <path d="M12 11v6" />
      <path d="M12 7.5v.5" />
    </LineIcon>
  );
}
