import { platform } from "../platform/platform";

/**
 * Answers the program's quit question ("app://quit-check", from the tray's Quit, Ctrl+Q, or closing
 * the window where no tray can bring it back) for the whole life of the main window, signed in or
 * not: the program asks before it ends a recording or loses an unsaved note, and asks by itself when
 * this page does not answer. What the page holds is read when the question comes (its script loads
 * then, off the first screen).
 */
export function installQuitCheck(): void {
  void platform()
    .events.listen<{ id?: unknown }>("app://quit-check", (question) => {
      const id = question?.id;
      if (typeof id !== "number" || !Number.isSafeInteger(id)) return;
      void import("./quitWouldLose")
        .then(({ quitWouldLose }) => platform().tray.answerQuitCheck({ id, ...quitWouldLose() }))
        .catch((error) => platform().log("warn", `Quorval: the quit question was not answered — ${String(error)}`));
    })
    .catch(() => undefined);
}
