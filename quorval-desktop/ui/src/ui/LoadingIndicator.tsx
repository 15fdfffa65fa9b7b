export function LoadingIndicator({ full }: { full?: boolean }) {
  return (
    <div className={full ? "loading full" : "loading"} role="status" aria-label="Loading">
      <span className="spinner" aria-hidden />
    </div>
  );
}
