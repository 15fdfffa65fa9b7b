import { forwardRef, type ButtonHTMLAttributes } from "react";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "plain";

/** The one button: a variant, an optional small size; never submits a form unless asked to. */
export const Button = forwardRef<
  HTMLButtonElement,
  ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: "small"; wide?: boolean }
>(function Button({ variant = "plain", size, wide, className, type = "button", ...rest }, ref) {
  const classes = ["btn", variant === "plain" ? "" : variant, size ?? "", wide ? "wide" : "", className ?? ""];
  return <button ref={ref} type={type} className={classes.filter(Boolean).join(" ")} {...rest} />;
});
