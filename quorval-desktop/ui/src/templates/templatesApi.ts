import { api } from "../api/client";
import type { SessionUser } from "../state/sessionStore";

export interface Template {
  id: string;
  name: string;
  content: string;
  category: string | null;
  description: string | null;
  is_system: boolean;
}

export interface TemplateBody {
  name: string;
  content: string;
  category: string | null;
  description: string | null;
}

export const templatesApi = {
  list(search = ""): Promise<Template[]> {
    return api.get<Template[]>(search ? `/templates?search=${encodeURIComponent(search)}` : "/templates");
  },
  get(id: string): Promise<Template> {
    return api.get<Template>(`/templates/${encodeURIComponent(id)}`);
  },
  create(body: TemplateBody): Promise<Template> {
    return api.post<Template>("/templates", body);
  },
  update(id: string, body: TemplateBody): Promise<Template> {
    return api.patch<Template>(`/templates/${encodeURIComponent(id)}`, body);
  },
};

/** The user's template list; the templates page appends its search text to this key. */
export function templatesKey(user: SessionUser | null | undefined): string[] {
  return ["templates", user?.id ?? "signed-out"];
}

/** What a card shows: the description, else the opening of the content without markdown marks. */
export function templateCardText(t: Pick<Template, "description" | "content">): string {
  if (t.description) return t.description;
  return (t.content ?? "").slice(0, 150).replace(/[#*_]/g, " ");
}

export const nameLimit = 255;
export const categoryLimit = 100;

export function duplicateName(t: Pick<Template, "name"> | null | undefined): string {
  return ((t?.name || "Template") + " (copy)").slice(0, nameLimit);
}

/** The request body of a save; null when the name or content is empty after trimming. */
export function templateBody(fields: { name: string; content: string; category: string; description: string }): TemplateBody | null {
  const name = fields.name.trim();
  if (!name || !fields.content.trim()) return null;
  return {
    name,
    content: fields.content,
    category: fields.category.trim() || null,
    description: fields.description.trim() || null,
  };
}

/** Distinct non-empty categories in order of first appearance. */
export function templateCategories(list: Template[]): string[] {
  const seen: string[] = [];
  for (const t of list) if (t.category && !seen.includes(t.category)) seen.push(t.category);
  return seen;
}
