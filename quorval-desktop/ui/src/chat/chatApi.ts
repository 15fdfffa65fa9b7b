import { api } from "../api/client";

export interface ConversationSummary {
  id: string;
  title: string | null;
  is_title_generated: boolean | null;
  created_at: string | null;
  updated_at: string | null;
  patient_id: string | null;
}

/** Shared with the layout's tray list, so one read serves both. */
export const conversationsKey = ["navomer-conversations", 1] as const;

const conv = (id: string) => `/navomer/conversations/${encodeURIComponent(id)}`;

export const chatApi = {
  list: () => api.get<{ items?: ConversationSummary[] }>("/navomer/conversations?page=1&page_size=30"),
  one: (id: string) => api.get<{ messages?: unknown[] }>(conv(id)),
  remove: (id: string) => api.delete(conv(id)),
  ask: (message: string, conversationId: string | null, onJson: (value: unknown) => void, signal: AbortSignal) =>
    api.stream("/navomer/chat", { message, conversation_id: conversationId, attachment_ids: [] }, onJson, signal),
  share: (id: string, messageId: string) => api.post<{ url?: string }>(`${conv(id)}/messages/${encodeURIComponent(messageId)}/share`, {}),
  saveForTeam: (id: string, messageId: string) => api.post(`${conv(id)}/messages/${encodeURIComponent(messageId)}/save-for-team`, {}),
};
