const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
const wholeUuid = new RegExp(`^${uuid.source}$`, "i");

/** The reset token in a pasted link: its `token` parameter when that is a UUID, else the first UUID in the text. */
export function resetTokenFrom(pasted: string): string | null {
  const text = pasted.trim();
  try {
    const param = new URL(text).searchParams.get("token");
    if (param && wholeUuid.test(param)) return param;
  } catch {
    // not a URL; look for a UUID anywhere
  }
  return text.match(uuid)?.[0] ?? null;
}
