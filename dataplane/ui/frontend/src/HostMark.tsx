/** The brand mark: a speech bubble with an arrow against a bar, on the brand colour. Decorative. */
export default function HostMark(props: { size?: number; className?: string }) {
  const size = props.size ?? 28;
  return (
    <svg className={props.className} width={size} height={size} viewBox="0 0 160 160" aria-hidden="true" focusable="false">
      <rect width="160" height="160" rx="36" ry="36" fill="#534AB7" />
      <path d="M40 40 H120 A12 12 0 0 1 132 52 V100 A12 12 0 0 1 120 112 H62 L38 130 L44 112 H40 A12 12 0 0 1 28 100 V52 A12 12 0 0 1 40 40 Z" fill="#ffffff" />
      <g stroke="#534AB7" strokeWidth="8" strokeLinecap="round" strokeLinejoin="round" fill="none">
        <path d="M56 76 H100" />
        <path d="M86 62 L100 76 L86 90" />
        <path d="M108 58 V94" />
      </g>
    </svg>
  );
}
