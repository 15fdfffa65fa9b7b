import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { retryUnlessDenied } from "../api/queryClient";
import { channelsQueryKey } from "./connectorApi";
import { canRetryDelivery, deliveryLabel, deliveryRows, type Delivery } from "./connectorRules";
import { formatWhen } from "../ui/format";
import { Dialog } from "../ui/Dialog";

const enc = encodeURIComponent;

export const deliveriesQueryKey = (channelId: string) => ["plavex-channel-deliveries", channelId];

async function deliveriesWith(channelId: string, status: string): Promise<Delivery[]> {
  const r = await api.get<{ deliveries?: Delivery[] } | Delivery[]>(`/channels/${enc(channelId)}/deliveries?status=${enc(status)}`);
  return Array.isArray(r) ? r : Array.isArray(r?.deliveries) ? r.deliveries : [];
}

/** Messages of one channel that were not sent or may not have arrived, with "Send again" and dismiss. */
export function DeliveryLog({ channelId }: { channelId: string }) {
  const queryClient = useQueryClient();
  const log = useQuery({
    queryKey: deliveriesQueryKey(channelId),
    queryFn: async () => {
      const [quarantined, failed] = await Promise.all([deliveriesWith(channelId, "quarantined"), deliveriesWith(channelId, "failed")]);
      return deliveryRows(quarantined, failed);
    },
    retry: retryUnlessDenied,
  });
  const [busy, setBusy] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);

  const act = async (d: Delivery, action: "resend" | "dismiss") => {
    setBusy(d.id);
    setNote(null);
    setConfirming(null);
    try {
      await api.post(`/channels/${enc(channelId)}/deliveries/${enc(d.id)}/${action}`);
      setNote({ ok: true, text: action === "resend" ? "Sending it again." : "Dismissed." });
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, action === "resend" ? "Could not send it again." : "Could not dismiss it.") });
    } finally {
      setBusy(null);
      // The channel's attention counts move with the log.
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: deliveriesQueryKey(channelId) }),
        queryClient.invalidateQueries({ queryKey: channelsQueryKey }),
      ]);
    }
  };

  if (log.isPending) return null;
  if (log.isError) return <p className="cx-error">{errorMessage(log.error, "The delivery log could not load.")}</p>;
  const rows = log.data;
  if (rows.length === 0 && !note) return null;
  return (
    <div className="cx-group" aria-label="Delivery log">
      <h3>Delivery log</h3>
      <ul className="cx-deliveries">
        {rows.map((d) => (
          <li key={d.id} aria-label={deliveryLabel(d)}>
            <div className="cx-row spread">
              <strong>{deliveryLabel(d)}</strong>
              {d.created_at && <span className="muted">{formatWhen(d.created_at, "moment")}</span>}
            </div>
            {d.preview && <p className="muted cx-preview">{d.preview}</p>}
            {d.last_error && <p className="cx-error">{d.last_error}</p>}
            {canRetryDelivery(d.status) &&
              (confirming === d.id ? (
                <Dialog alert modal={false} label="Send it again?" onClose={() => setConfirming(null)} className="cx-row">
                  <p>It may already have been shown — sending it again can show it twice.</p>
                  <button className="btn small secondary" onClick={() => setConfirming(null)}>
                    Cancel
                  </button>
                  <button className="btn small primary" disabled={busy !== null} onClick={() => void act(d, "resend")}>
                    Send again
                  </button>
                </Dialog>
              ) : (
                <div className="cx-actions left">
                  <button
                    className="btn small"
                    disabled={busy !== null}
                    // An unknown outcome may already have reached the person, so ask before a possible duplicate.
                    onClick={() => (d.status === "quarantined" ? setConfirming(d.id) : void act(d, "resend"))}
                  >
                    Send again
                  </button>
                  <button className="btn ghost small" disabled={busy !== null} onClick={() => void act(d, "dismiss")}>
                    Dismiss
                  </button>
                </div>
              ))}
          </li>
        ))}
      </ul>
      {note && (
        <p className={note.ok ? "cx-ok" : "cx-error"} role="alert">
          {note.text}
        </p>
      )}
    </div>
  );
}
