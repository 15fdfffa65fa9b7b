import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { featureStateOf, useFeatureCapabilities } from "../state/features";
import { isApplePlatform } from "../ui/format";
import { useSessionStore } from "../state/sessionStore";
import { CoachMark } from "./CoachMark";
import { useTourFlag } from "./TeamTour";
import { afterTip, nextTip, readTour, tipIds, tipShown, writeTour, type TipId } from "./tourRules";

export interface FirstConversationTipsProps {
  /** A reply of the teammate is under way. */
  replying: boolean;
  /** An approval card is on screen. */
  approvalVisible: boolean;
}

/** The three tips a bot conversation shows the first time its parts appear; each is shown once per user. */
export function FirstConversationTips({ replying, approvalVisible }: FirstConversationTipsProps) {
  const user = useSessionStore((s) => s.user);
  const tourRunning = useTourFlag((s) => s.running);
  const [current, setCurrent] = useState<TipId | null>(null);
  const [seen, setSeen] = useState<string[]>(() => (user ? readTour("first-conversation", user.id).seen : []));
  const [started, setStarted] = useState(false);
  const [finished, setFinished] = useState(false);

  useEffect(() => {
    if (user) setSeen(readTour("first-conversation", user.id).seen);
  }, [user]);

  // A reply has finished once one was under way and no longer is.
  useEffect(() => {
    if (replying) setStarted(true);
    else if (started) setFinished(true);
  }, [replying, started]);

  const caps = useFeatureCapabilities();
  const searchFeature = featureStateOf(caps, "search");
  const searchCaps = useQuery({
    queryKey: ["plavex-search-capabilities"],
    queryFn: () => api.get<{ kinds?: string[] }>("/plavex/search/capabilities"),
    enabled: searchFeature !== "off" && searchFeature !== "wait",
    staleTime: Infinity,
    retry: false,
  });
  const searchAvailable = searchFeature !== "off" && searchFeature !== "wait" && Array.isArray(searchCaps.data?.kinds);

  const allSeen = tipIds.every((t) => seen.includes(t));
  const tip = !user || tourRunning || allSeen ? null : nextTip({ current, seen, approvalVisible, replyStarted: started, replyFinished: finished });

  useEffect(() => {
    if (tip && tip !== current) setCurrent(tip);
  }, [tip, current]);

  if (!tip || !user) return null;
  const shown = tipShown(tip, isApplePlatform(), searchAvailable);
  const gotIt = () => {
    const record = afterTip(readTour("first-conversation", user.id), tip, new Date().toISOString());
    writeTour("first-conversation", user.id, record);
    setSeen(record.seen);
    setCurrent(null);
  };
  return (
    <CoachMark
      key={shown.id}
      anchor={shown.anchor}
      placement={shown.placement}
      title={shown.title}
      body={shown.body}
      primary={{ label: "Got it", action: gotIt }}
      onDismiss={gotIt}
      takeFocus={false}
    />
  );
}
