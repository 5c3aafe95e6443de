"""A TCP relay that stands for the network path between the agent and the service.

When a computer changes network (another Wi-Fi, a VPN going away, a resume from sleep), its open
TCP connections do not end: they lead nowhere. Nothing comes back on them, neither an answer nor a
reset nor a close, while new connections, made over the new network, work. The relay makes that
happen on the namespace's loopback: it listens on RELAY_ADDRESS and forwards each connection to the
service's front, until `blackhole()` cuts the connections open at that moment. Those stay open, but
whatever either side sends on them is dropped, and a close from the front is not passed on. New
connections are relayed as before.

It runs an asyncio loop on a thread of its own, so that the suite's synchronous tests drive it:

    with Relay().start() as relay:      # 127.0.0.6:443 -> the front, 127.0.0.4:443
        ...                             # the agent reaches the service through the relay
        relay.blackhole()               # the old network is gone
        ...
        assert relay.accepted > before  # the agent dialled again

Every wait here has a bound.
"""

from __future__ import annotations

import asyncio
import contextlib
import threading

from stack import FRONT_ADDRESS

# A loopback address of the namespace that nothing else uses.
RELAY_ADDRESS = "127.0.0.6"
CHUNK = 65536
CONNECT_TIMEOUT = 5.0
START_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0


class _Connection:
    """A relayed connection: the client's side, the target's side, and whether it was cut."""

    def __init__(self, client: asyncio.StreamWriter):
        self.client = client
        self.target: asyncio.StreamWriter | None = None
        self.cut = False

    def close(self) -> None:
        for writer in (self.client, self.target):
            if writer is not None:
                with contextlib.suppress(Exception):
                    writer.close()


class Relay:
    def __init__(self, listen: tuple[str, int] = (RELAY_ADDRESS, 443),
                 target: tuple[str, int] = (FRONT_ADDRESS, 443), delay: float = 0.0):
        self.listen = listen
        self.target = target
        # Seconds each byte is held before it is passed on, each way: a path with twice this
        # round-trip time (the namespace's kernel has no netem).
        self.delay = delay
        self.accepted = 0  # connections accepted so far; written on the relay's thread only
        self._connections: set[_Connection] = set()
        self._tasks: set[asyncio.Task] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.base_events.Server | None = None
        self._started = threading.Event()
        self._error: BaseException | None = None

    # --- the test's side -----------------------------------------------------------------------

    def start(self) -> "Relay":
        """Starts listening; returns once it does, or raises what kept it from it."""
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=f"relay {self.listen}", daemon=True)
        self._thread.start()
        if not self._started.wait(START_TIMEOUT):
            raise TimeoutError(f"relay on {self.listen} did not start within {START_TIMEOUT:g}s")
        if self._error is not None:
            self._thread.join(STOP_TIMEOUT)
            raise self._error
        return self

    def blackhole(self) -> int:
        """Cuts every connection open now (new ones keep working); returns how many were cut."""

        async def cut() -> int:
            for connection in self._connections:
                connection.cut = True
            return len(self._connections)

        return self._call(cut())

    def open_connections(self) -> int:
        async def count() -> int:
            return len(self._connections)

        return self._call(count())

    def stop(self) -> None:
        """Closes the listener and every connection, then ends the relay's thread."""
        if self._thread is None or not self._thread.is_alive():
            return
        with contextlib.suppress(Exception):
            self._call(self._shutdown(), STOP_TIMEOUT + 1)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(STOP_TIMEOUT)

    def __enter__(self) -> "Relay":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def _call(self, coroutine, timeout: float = STOP_TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    # --- the relay's thread --------------------------------------------------------------------

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        try:
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, *self.listen, reuse_address=True))
        except OSError as e:
            self._error = e
        self._started.set()
        if self._error is None:
            self._loop.run_forever()
        self._loop.close()

    async def _shutdown(self) -> None:
        self._server.close()
        for connection in list(self._connections):
            connection.close()
        if self._tasks:
            _, pending = await asyncio.wait(list(self._tasks), timeout=STOP_TIMEOUT)
            for task in pending:
                task.cancel()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.accepted += 1
        task = asyncio.current_task()
        self._tasks.add(task)
        connection = _Connection(writer)
        self._connections.add(connection)
        try:
            try:
                target_reader, connection.target = await asyncio.wait_for(
                    asyncio.open_connection(*self.target), CONNECT_TIMEOUT)
            except (OSError, asyncio.TimeoutError):
                return
            await asyncio.gather(self._pump(connection, reader, connection.target, from_client=True),
                                 self._pump(connection, target_reader, writer, from_client=False))
        finally:
            connection.close()
            self._connections.discard(connection)
            self._tasks.discard(task)

    async def _pump(self, connection: _Connection, reader: asyncio.StreamReader,
                    writer: asyncio.StreamWriter, from_client: bool) -> None:
        if self.delay:
            await self._pump_late(connection, reader, writer, from_client)
            return
        while True:
            try:
                data = await reader.read(CHUNK)
            except OSError:
                data = b""
            if not data:
                if connection.cut and not from_client:
                    # A dead path carries no close: the client's side stays open and silent until
                    # the client gives up (its own pump ends the connection) or the relay stops.
                    return
                connection.close()
                return
            if connection.cut:
                continue
            if not await self._forward(connection, writer, data):
                return

    @staticmethod
    async def _forward(connection: _Connection, writer: asyncio.StreamWriter, data: bytes) -> bool:
        """Passes one chunk on; False (the connection closed) when the other side is gone."""
        writer.write(data)
        try:
            await writer.drain()
        except OSError:
            connection.close()
            return False
        return True

    async def _pump_late(self, connection: _Connection, reader: asyncio.StreamReader,
                         writer: asyncio.StreamWriter, from_client: bool) -> None:
        """_pump with every chunk passed on `delay` seconds after it came, in order."""
        loop = asyncio.get_running_loop()
        queue: asyncio.Queue = asyncio.Queue()

        async def send() -> None:
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0.0, due - loop.time()))
                if not data:
                    connection.close()
                    return
                if connection.cut:
                    continue
                if not await self._forward(connection, writer, data):
                    return

        sender = asyncio.create_task(send())
        try:
            while True:
                try:
                    data = await reader.read(CHUNK)
                except OSError:
                    data = b""
                if not data and connection.cut and not from_client:
                    return
                queue.put_nowait((loop.time() + self.delay, data))
                if not data:
                    await asyncio.wait_for(sender, self.delay + STOP_TIMEOUT)
                    return
        finally:
            sender.cancel()
