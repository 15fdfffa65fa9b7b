import { markdownPlainText } from "../ui/plainText";

// Apart from the service calls, which the recording needs from the first screen on: the markdown
// parser loads with the archive that shows previews.
/** One line of plain words from a markdown summary, for a list preview. */
export function summaryPreview(markdown: string | null | undefined): string {
  return markdownPlainText(markdown ?? "");
}
