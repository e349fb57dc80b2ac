// Runs second in a bridged page: installs the bridge object. Calls go to the shell as POST
// requests on this origin; the shell's events come back on one held-open stream, which is read
// with a streamed fetch because the window's token travels in a header.
(function () {
  'use strict';
  var meta = window.__TOLVANE_BRIDGE_META__;
  if (!meta || typeof meta.token !== 'string') return;

  var TOKEN_HEADER = 'X-Tolvane-Token';
  var PATHS = {
    invoke: '/__bridge/invoke',
    call: '/__bridge/call',
    emit: '/__bridge/emit',
    events: '/__bridge/events',
  };
  var LOCAL_ASSET_PREFIX = '/__local-asset/';
  // A stream that ends while the page still listens (a broken connection, or a reader the shell
  // dropped for falling behind) is opened again after this pause, doubled after each reopening
  // that fails. A page left open across a restart of the program holds a token the new shell does
  // not know: after this many failed reopenings in a row it stops asking and says so once.
  var REOPEN_DELAY_MS = 1000;
  var MAX_FAILED_REOPENS = 6;

  function errorText(err) {
    if (typeof err === 'string') return err;
    return err && typeof err.message === 'string' ? err.message : String(err);
  }

  function post(path, body) {
    var headers = { 'Content-Type': 'application/json' };
    headers[TOKEN_HEADER] = meta.token;
    return fetch(location.origin + path, {
      method: 'POST',
      headers: headers,
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'same-origin',
    });
  }

  // Resolves with the answer's value; rejects with the text of the shell's error or refusal.
  function request(path, body) {
    return Promise.resolve()
      .then(function () {
        return post(path, body);
      })
      .then(function (response) {
        return response.text().then(function (text) {
          if (!response.ok) throw text || 'the shell refused the request (status ' + response.status + ')';
          var answer;
          try {
            answer = JSON.parse(text);
          } catch (err) {
            throw 'the shell answered with something other than JSON';
          }
          if (answer !== null && typeof answer === 'object' && 'error' in answer) throw answer.error;
          return answer !== null && typeof answer === 'object' ? answer.ok : undefined;
        });
      })
      .catch(function (err) {
        throw errorText(err);
      });
  }

  // Listeners of this page: the handler, and the shell's id for it on the current stream.
  var listeners = new Map();
  var nextListener = 1;
  var stream = null; // a promise of the open stream's id
  var generation = 0; // of the current stream; an older stream's end changes nothing
  var reopenTimer = null;
  var failedReopens = 0; // in a row; an opened stream starts the count again

  function deliver(message) {
    Array.from(listeners.values()).forEach(function (entry) {
      if (entry.removed || entry.event !== message.event) return;
      try {
        entry.handler(message.payload);
      } catch (err) {
        console.error('[bridge] a listener of ' + message.event + ' failed', err);
      }
    });
  }

  // Reads server-sent events: blocks of "data:" lines ended by an empty line.
  function readEvents(response, opened) {
    var reader = response.body.getReader();
    var decoder = new TextDecoder();
    var buffer = '';
    function pump() {
      return reader.read().then(function (step) {
        if (step.done) return;
        buffer += decoder.decode(step.value, { stream: true });
        var cut;
        while ((cut = buffer.indexOf('\n\n')) >= 0) {
          var block = buffer.slice(0, cut);
          buffer = buffer.slice(cut + 2);
          var data = block
            .split('\n')
            .filter(function (line) {
              return line.indexOf('data:') === 0;
            })
            .map(function (line) {
              return line.slice(line.charAt(5) === ' ' ? 6 : 5);
            })
            .join('\n');
          var message;
          try {
            message = JSON.parse(data);
          } catch (err) {
            continue;
          }
          if (message === null || typeof message !== 'object') continue;
          if (typeof message.stream === 'number') opened(message.stream);
          else if (typeof message.event === 'string') deliver(message);
        }
        return pump();
      });
    }
    return pump();
  }

  function streamEnded(mine) {
    if (mine !== generation) return;
    stream = null;
    listeners.forEach(function (entry) {
      entry.remote = null;
    });
    if (listeners.size === 0 || reopenTimer !== null) return;
    if (failedReopens >= MAX_FAILED_REOPENS) {
      console.warn(
        '[bridge] the shell no longer answers this page (was Tolvane restarted?); events stop here — reload the page to get them again',
      );
      return;
    }
    reopenTimer = setTimeout(function () {
      reopenTimer = null;
      var waiting = [];
      listeners.forEach(function (entry) {
        if (entry.remote !== null || entry.removed) return;
        waiting.push(register(entry));
      });
      // One line for the round, not one per listener: they all failed for the same reason.
      Promise.allSettled(waiting).then(function (results) {
        var failed = results.filter(function (r) {
          return r.status === 'rejected';
        });
        if (failed.length === 0) return;
        console.warn('[bridge] listening again failed (' + failed.length + ' listeners)', failed[0].reason);
      });
    }, REOPEN_DELAY_MS * Math.pow(2, failedReopens));
    failedReopens += 1;
  }

  function openStream(mine) {
    return new Promise(function (resolve, reject) {
      var settled = false;
      function ended(reason) {
        if (!settled) {
          settled = true;
          reject(reason);
        }
        streamEnded(mine);
      }
      Promise.resolve()
        .then(function () {
          return post(PATHS.events, {});
        })
        .then(function (response) {
          if (!response.ok || !response.body) {
            return response.text().then(function (text) {
              throw text || 'the shell refused the event stream (status ' + response.status + ')';
            });
          }
          return readEvents(response, function (id) {
            if (settled) return;
            settled = true;
            failedReopens = 0;
            resolve({ id: id, generation: mine });
          });
        })
        .then(
          function () {
            ended('the event stream closed');
          },
          function (err) {
            ended(errorText(err));
          },
        );
    });
  }

  function ensureStream() {
    if (stream === null) {
      generation += 1;
      stream = openStream(generation);
    }
    return stream;
  }

  function unlistenRemote(event, remote) {
    request(PATHS.call, { operation: 'event:unlisten', args: { event: event, id: remote } }).catch(function () {});
  }

  function register(entry) {
    var opened;
    return ensureStream()
      .then(function (current) {
        opened = current;
        return request(PATHS.call, { operation: 'event:listen', args: { event: entry.event, stream: current.id } });
      })
      .then(function (remote) {
        if (entry.removed) {
          unlistenRemote(entry.event, remote);
        } else if (opened.generation === generation && stream !== null) {
          entry.remote = remote;
        }
        // Otherwise the stream ended meanwhile: the next one registers the entry again.
      });
  }

  var bridge = Object.freeze({
    invoke: function (command, args) {
      return request(PATHS.invoke, { command: command, args: args === undefined ? {} : args });
    },
    call: function (operation, args) {
      return request(PATHS.call, { operation: operation, args: args === undefined ? {} : args });
    },
    listen: function (event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return Promise.reject('listen needs an event name and a handler function');
      }
      var id = nextListener++;
      var entry = { event: event, handler: handler, remote: null, removed: false };
      listeners.set(id, entry);
      return register(entry).then(
        function () {
          return function unlisten() {
            if (entry.removed) return;
            entry.removed = true;
            listeners.delete(id);
            if (entry.remote !== null) unlistenRemote(entry.event, entry.remote);
          };
        },
        function (err) {
          entry.removed = true;
          listeners.delete(id);
          throw err;
        },
      );
    },
    emit: function (event, payload) {
      return request(PATHS.emit, { event: event, payload: payload === undefined ? null : payload, target: null }).then(
        function () {},
      );
    },
    emitTo: function (label, event, payload) {
      return request(PATHS.emit, { event: event, payload: payload === undefined ? null : payload, target: label }).then(
        function () {},
      );
    },
    convertFileSrc: function (path) {
      return location.origin + LOCAL_ASSET_PREFIX + encodeURIComponent(path);
    },
  });

  Object.defineProperty(window, '__TOLVANE_BRIDGE__', {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
