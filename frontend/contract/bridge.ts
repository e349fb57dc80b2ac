// What the shell and the pages agree on; bridge.md explains each item.
import catalogueJson from './catalogue.json' with { type: 'json' };

export const BRIDGE_GLOBAL = '__TOLVANE_BRIDGE__';
export const BRIDGE_META_GLOBAL = '__TOLVANE_BRIDGE_META__';
export const BRIDGE_PROTOCOL = 1;

export const WINDOW_LABELS = ['main', 'status-bar', 'meeting-pill'] as const;
export type WindowLabel = (typeof WINDOW_LABELS)[number];

export const WINDOW_PAGES: Record<WindowLabel, string> = {
  main: 'index.html',
  'status-bar': 'index.html?view=statusbar#statusbar',
  'meeting-pill': 'index.html?view=meeting-pill#meeting-pill',
};

export const TOKEN_HEADER = 'X-Tolvane-Token';
export const BRIDGE_PATHS = {
  invoke: '/__bridge/invoke',
  call: '/__bridge/call',
  emit: '/__bridge/emit',
  events: '/__bridge/events',
} as const;
export const LOCAL_ASSET_PREFIX = '/__local-asset/';

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  call(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  convertFileSrc(path: string): string;
}

export interface BridgeMeta {
  protocol: number;
  label: string;
  token: string;
}

export interface CatalogueCommand {
  name: string;
  args: string[];
  optional?: string[];
}

export type EventSender = 'core' | 'frontend' | 'window';

export interface CatalogueEvent {
  name: string;
  senders: EventSender[];
  fields: string[];
}

export interface Catalogue {
  commands: CatalogueCommand[];
  events: CatalogueEvent[];
}

export const catalogue: Catalogue = catalogueJson as Catalogue;
