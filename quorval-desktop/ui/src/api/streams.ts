export const stallMessage = "The live stream stopped responding";

export function streamAbortError(): DOMException {
  return new DOMException("Stream aborted", "AbortError");
}

export function isAbortError(error: unknown): boolean {
  return error instanceof DOMException && error.name === "AbortError";
}

/** Reads a body chunk by chunk; a read that takes longer than `limit` ms fails the stream. */
export async function readStreamWithStall(
  body: ReadableStream<Uint8Array>,
  onChunk: (chunk: Uint8Array) => void,
  signal?: AbortSignal,
  limit = 45000,
): Promise<void> {
  const reader = body.getReader();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onAbort: (() => void) | undefined;
  try {
    for (;;) {
      if (signal?.aborted) throw streamAbortError();
      const stopped = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(stallMessage)), limit);
        onAbort = () => reject(streamAbortError());
        signal?.addEventListener("abort", onAbort, { once: true });
      });
      const result = await Promise.race([reader.read(), stopped]);
      clearTimeout(timer);
      if (onAbort) signal?.removeEventListener("abort", onAbort);
      if (result.done) return;
      onChunk(result.value);
    }
  } finally {
    clearTimeout(timer);
    if (onAbort) signal?.removeEventListener("abort", onAbort);
    try {
      await reader.cancel();
    } catch {
      // the body may already be closed or errored
    }
    reader.releaseLock();
  }
}
