export function LibraryTab() {
  return <p className="muted">Nothing in the library yet. Skills other clinics teach appear here once Quorval has reviewed them.</p>;
}
