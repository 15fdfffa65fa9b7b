/** Stand-ins for screens whose own areas are not built yet; each keeps its route and place. */
export function ScreenPlaceholder({ title }: { title: string }) {
  return (
    <section className="placeholder" data-screen={title}>
      <h1 className="display">{title}</h1>
      <p className="muted">This screen is on its way.</p>
    </section>
  );
}
