// One JSON-RPC 2.0 connection to the service's WebSocket (/api/ws): requests matched to their
// answers by id, notifications handed on in the order they arrive.

// The service's error in words, with the provider's reason or the PBX's cause when it gave one.
export function describeError(error) {
  const data = error.data || {};
  if (data.reason) return `${error.message}: ${data.reason}`;
  if (data.pbxCauseText) return `${error.message}: ${data.pbxCauseText}`;
  return error.message;
}

export class RpcError extends Error {
  constructor(error) {
    super(describeError(error));
    this.code = error.code;
    this.data = error.data;
  }
}

export class Rpc {
  // handlers: onNotification(method, params); onClose(code, opened) once, when it ends.
  constructor(url, handlers) {
    this.handlers = handlers;
    this.nextId = 1;
    this.pending = new Map();
    this.opened = false;
    this.ended = false;
    this.socket = new WebSocket(url);
    this.ready = new Promise((resolve, reject) => {
      this.socket.onopen = () => {
        this.opened = true;
        resolve();
      };
      this.socket.onclose = (event) => {
        if (!this.opened) reject(new Error("the service refused the connection"));
        this.end(event.code);
      };
    });
    this.socket.onmessage = (event) => this.receive(event.data);
  }

  // The result of one request; rejects with RpcError when the service answers an error.
  call(method, params = {}) {
    if (this.ended) return Promise.reject(new Error("not connected to the service"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
    });
  }

  // Closes the connection; onClose follows.
  close() {
    this.socket.close(1000);
  }

  receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.method) {
      this.handlers.onNotification(message.method, message.params || {});
      return;
    }
    const waiting = this.pending.get(message.id);
    if (!waiting) return;
    this.pending.delete(message.id);
    if (message.error) {
      waiting.reject(new RpcError(message.error));
    } else {
      waiting.resolve(message.result);
    }
  }

  end(code) {
    if (this.ended) return;
    this.ended = true;
    for (const { reject } of this.pending.values()) {
      reject(new Error("the connection to the service was lost"));
    }
    this.pending.clear();
    this.handlers.onClose(code, this.opened);
  }
}
