// Starts @modelcontextprotocol/server-everything in streamable-HTTP mode on 127.0.0.1 and prints
// "LISTENING <port>" once it listens. The port is PORT when set (to restart on the same port),
// else a free one.
import net from 'node:net';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once('listening', () => process.stdout.write(`LISTENING ${this.address().port}\n`));
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  return listen.call(this, Number(process.env.PORT || 0), '127.0.0.1', callback);
};
process.argv[2] = 'streamableHttp';
await import('../node_modules/@modelcontextprotocol/server-everything/dist/index.js');
