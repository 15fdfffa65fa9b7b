// The program's mark: the same drawing as its window, tray and package icons (made from one SVG by
// packaging/linux/icons/make-icons.sh).
import mark from "../assets/quorval-mark.svg";

export function BrandMark({ large = false }: { large?: boolean }) {
  return <img className={large ? "brand-mark large" : "brand-mark"} src={mark} alt="" aria-hidden="true" draggable={false} />;
}
