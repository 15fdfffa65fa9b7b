// The signed-in user as the service describes them, apart from the store so that the device link
// can name it without importing the store that calls it.
export interface SessionTeam {
  role?: string | null;
  member_count?: number | null;
  features?: Record<string, boolean> | null;
}

export interface SessionUser {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  registration_status?: string | null;
  team?: SessionTeam | null;
  [key: string]: unknown;
}
