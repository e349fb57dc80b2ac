import { useEffect, useState } from 'react';
import { getPerformanceSnapshot } from '../commandWrappers';
import { barWidth, formatBytes, formatPercent, memoryPercent } from './format';

export const PERFORMANCE_POLL_MS = 1500;

interface ProcessSample {
  pid: number;
  name: string;
  cpu_percent: number;
  memory_bytes: number;
  virtual_memory_bytes?: number;
}

export interface PerformanceSnapshot {
  timestamp_ms: number;
  cpu_percent: number;
  physical_core_count?: number;
  total_memory_bytes: number;
  used_memory_bytes: number;
  available_memory_bytes?: number;
  total_swap_bytes?: number;
  used_swap_bytes?: number;
  desktop: ProcessSample | null;
  backend: ProcessSample | null;
  gpu: { available: boolean; label?: string; utilization_percent?: number; memory_bytes?: number } | null;
}

function isSample(value: unknown): value is PerformanceSnapshot {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function Meter({ label, value, percent, warnAbove }: { label: string; value: string; percent: number; warnAbove: number }) {
  const warn = percent > warnAbove;
  return (
    <div className="sb-perf-meter">
      <div className="sb-perf-row">
        <span>{label}</span>
        <span className="sb-perf-value tabular-nums">{value}</span>
      </div>
      <div className="sb-perf-track">
        <div className={warn ? 'sb-perf-fill sb-perf-fill--warn' : 'sb-perf-fill'} style={{ width: `${barWidth(percent)}%` }} />
      </div>
    </div>
  );
}

function ProcessTile({ title, sample }: { title: string; sample: ProcessSample | null | undefined }) {
  return (
    <div className="sb-perf-tile">
      <div className="sb-perf-row">
        <span className="sb-perf-tile-title">{title}</span>
        {sample && <span className="sb-perf-sub sb-perf-pid tabular-nums">{sample.pid}</span>}
      </div>
      {sample ? (
        <>
          <div className="sb-perf-sub tabular-nums">CPU {formatPercent(sample.cpu_percent)}</div>
          <div className="sb-perf-sub tabular-nums">{formatBytes(sample.memory_bytes)}</div>
        </>
      ) : (
        <div className="sb-perf-sub">Not running</div>
      )}
    </div>
  );
}

// Live resource figures of this machine and the program's processes, sampled while shown.
export function PerformancePanel() {
  const [sample, setSample] = useState<PerformanceSnapshot | null>(null);
  const [unavailable, setUnavailable] = useState(false);

  useEffect(() => {
    let live = true;
    const poll = () => {
      void getPerformanceSnapshot().then((answer) => {
        if (!live) return;
        if (isSample(answer)) {
          setSample(answer);
          setUnavailable(false);
        } else {
          setUnavailable(true);
        }
      });
    };
    poll();
    const timer = setInterval(poll, PERFORMANCE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const dotClass = unavailable ? 'sb-dot sb-dot--down' : sample ? 'sb-dot sb-dot--ok animate-pulse' : 'sb-dot sb-dot--ok';
  const gpu = sample?.gpu;
  return (
    <section className="sb-perf" aria-label="Performance" data-state={unavailable ? 'unavailable' : sample ? 'live' : 'waiting'}>
      <div className="sb-card-title">
        <span className={dotClass} aria-hidden="true" />
        PERFORMANCE
      </div>
      {!sample ? (
        <p className="sb-perf-sub">{unavailable ? 'Monitor unavailable' : 'Collecting first sample…'}</p>
      ) : (
        <div className="sb-perf-body">
          <Meter label="System CPU" value={formatPercent(sample.cpu_percent)} percent={sample.cpu_percent ?? 0} warnAbove={75} />
          <Meter
            label="Memory"
            value={`${formatBytes(sample.used_memory_bytes)} / ${formatBytes(sample.total_memory_bytes)}`}
            percent={memoryPercent(sample.used_memory_bytes ?? 0, sample.total_memory_bytes ?? 0)}
            warnAbove={80}
          />
          <div className="sb-perf-tiles">
            <ProcessTile title="Tolvane" sample={sample.desktop} />
            <ProcessTile title="Backend" sample={sample.backend} />
          </div>
          <div className="sb-perf-tile">
            <div className="sb-perf-row">
              <span className="sb-perf-tile-title">GPU</span>
              <span className="sb-perf-value tabular-nums">{gpu?.available ? formatPercent(gpu.utilization_percent) : 'N/A'}</span>
            </div>
            <div className="sb-perf-sub tabular-nums">{gpu?.available ? formatBytes(gpu.memory_bytes) : 'GPU metrics not available'}</div>
          </div>
        </div>
      )}
    </section>
  );
}
