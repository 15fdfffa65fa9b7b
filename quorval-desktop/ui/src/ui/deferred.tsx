import { Suspense, lazy, type ComponentProps, type ComponentType } from "react";

/**
 * A part of the frame that is not drawn on the first screen (a dialog, a sheet, a duty that waits
 * for an event), loaded as a script of its own the first time it renders. It draws nothing until
 * then, so a closed dialog costs the first screen no parsing.
 */
export function deferred<C extends ComponentType<any>>(load: () => Promise<C>) {
  const Lazy = lazy(async () => ({ default: await load() }));
  return function Deferred(props: ComponentProps<C>) {
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
}
