// The sidebar's navigation entries and which of them a user is offered.
import { ASSISTANT_ALLOWED_EMAILS } from '../settings';

export type NavIcon = 'dashboard' | 'insights' | 'history' | 'vocabulary' | 'learnings' | 'buckets' | 'meetings' | 'kelo';

export interface NavItem {
  id: NavIcon;
  label: string;
  badge?: string;
}

export interface NavSection {
  title: 'General' | 'Enterprise';
  items: NavItem[];
}

const GENERAL: NavItem[] = [
  { id: 'dashboard', label: 'Dashboard' },
  { id: 'insights', label: 'Insights' },
  { id: 'history', label: 'History' },
  { id: 'vocabulary', label: 'Vocabulary' },
  { id: 'learnings', label: 'Learnings', badge: 'New' },
  { id: 'buckets', label: 'Buckets' },
];

export function assistantAllowed(email: string | null | undefined, allowList: readonly string[] = ASSISTANT_ALLOWED_EMAILS): boolean {
  const wanted = (email ?? '').trim().toLowerCase();
  if (wanted === '') return false;
  return allowList.some((entry) => entry.trim().toLowerCase() === wanted);
}

// `connection` is the stored workspace record (null when signed out).
export function navSections(
  connection: { email?: string | null } | null,
  allowList: readonly string[] = ASSISTANT_ALLOWED_EMAILS,
): NavSection[] {
  const sections: NavSection[] = [{ title: 'General', items: GENERAL }];
  if (!connection) return sections;
  const enterprise: NavItem[] = [{ id: 'meetings', label: 'Meetings' }];
  if (assistantAllowed(connection.email, allowList)) enterprise.push({ id: 'kelo', label: 'Kelo' });
  sections.push({ title: 'Enterprise', items: enterprise });
  return sections;
}
