import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { useFeatureGate } from "../state/features";
import { retryUnlessDenied } from "../api/queryClient";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { teamMapQueryKey } from "./roomApi";
import { handoffLine, layoutTeamMap, mapHeight, mapWidth, type MapBot, type MapDelegation, type MapRoom } from "./roomRules";
import { isDenied } from "../api/errors";
import { ReadError } from "../ui/LoadError";
import "./rooms.css";

interface TeamMapReply {
  bots: MapBot[];
  rooms: MapRoom[];
  delegations: MapDelegation[];
}

const listOf = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function TeamMapPage() {
  const gate = useFeatureGate("rooms", async () => {
    const reply = await api.get<Partial<TeamMapReply>>("/team/map");
    return { bots: listOf<MapBot>(reply?.bots), rooms: listOf<MapRoom>(reply?.rooms), delegations: listOf<MapDelegation>(reply?.delegations) };
  });
  const map = useQuery({
    queryKey: teamMapQueryKey,
    queryFn: gate.queryFn,
    enabled: gate.ready,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
  const navigate = useNavigate();
  const [focus, setFocus] = useState<string | null>(null);
  const layout = useMemo(
    () => (map.data ? layoutTeamMap(map.data.bots, map.data.rooms, map.data.delegations) : null),
    [map.data],
  );

  if (map.isError && !map.data)
    return (
      <section className="rooms-page">
        <h1 className="display">Team map</h1>
        {/* "Not available" only for a refusal; any other failure is a failed read with Retry. */}
        {isDenied(map.error) ? (
          <p className="error-box" role="alert">
            The team map isn't available.
          </p>
        ) : (
          <ReadError read={map} what="The team map could not be loaded." />
        )}
      </section>
    );
  if (!layout) return <LoadingIndicator />;

  const open = (key: string) => {
    const [kind, id] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
    navigate(kind === "room" ? `/plavex/rooms/${encodeURIComponent(id)}` : `/plavex/bots/${encodeURIComponent(id)}`);
  };

  return (
    <section className="rooms-page team-map">
      <h1 className="display">Team map</h1>
      <p className="muted">Hand-offs from the last 7 days that acted for you</p>
      <svg viewBox={`0 0 ${mapWidth} ${mapHeight}`} width={mapWidth} height={mapHeight} role="group" aria-label="Team map drawing">
        <defs>
          <marker id="team-map-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
            <path d="M0,0 L10,5 L0,10 z" />
          </marker>
        </defs>
        {layout.edges.map((e) => {
          const related = !focus || e.from === focus || e.to === focus;
          return (
            <path
              key={e.key}
              d={e.path}
              className={`map-edge map-edge-${e.kind}${related ? "" : " dimmed"}`}
              strokeWidth={e.width}
              fill="none"
              markerEnd={e.kind === "delegation" ? "url(#team-map-arrow)" : undefined}
              data-kind={e.kind}
            >
              <title>{e.title}</title>
            </path>
          );
        })}
        {layout.nodes.map((n) => {
          const key = `${n.kind}:${n.id}`;
          return (
            <g
              key={key}
              className={`map-node map-node-${n.kind}`}
              transform={`translate(${Math.round(n.x * 100) / 100},${Math.round(n.y * 100) / 100})`}
              tabIndex={0}
              role="link"
              aria-label={n.fullLabel}
              data-node={key}
              onMouseEnter={() => setFocus(key)}
              onMouseLeave={() => setFocus(null)}
              onFocus={() => setFocus(key)}
              onBlur={() => setFocus(null)}
              onClick={() => open(key)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  open(key);
                }
              }}
            >
              {n.kind === "room" ? <rect x={-24} y={-18} width={48} height={36} rx={8} /> : <circle r={22} />}
              <text y={n.kind === "room" ? 32 : 36} textAnchor="middle">
                {n.label}
              </text>
              <title>{n.fullLabel}</title>
            </g>
          );
        })}
      </svg>
      <section aria-label="Hand-offs this week">
        <h2 className="section-title">Hand-offs this week</h2>
        {layout.handoffs.length === 0 ? (
          <p className="muted small">No hand-offs this week.</p>
        ) : (
          <ul className="plain-list">
            {layout.handoffs.map((h) => (
              <li key={`${h.from}>${h.to}`} className="small">
                {handoffLine(h.from, h.to, h.count, h.status)}
              </li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}
