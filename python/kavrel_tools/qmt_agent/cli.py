"""Command lines: ``kavrel-qmt-agent --backend xtquant|sim`` and ``kavrel-qmt-sim``.

    kavrel-qmt-sim --redis-url redis://127.0.0.1:6379/5 --key-prefix kavrel:qmt --seed 7
    kavrel-qmt-sim --start-time "2024-03-01 09:29" --speed 60     # a session outside hours
    kavrel-qmt-agent --backend xtquant --account-id 8800001 --allow-orders \
        --user-data-path "C:\\QMT\\userdata_mini"                  # next to the terminal

Every option can also come from the environment (the flag wins):

    KAVREL_QMT_REDIS_URL       --redis-url       redis://127.0.0.1:6379/5
    KAVREL_QMT_REDIS_PASSWORD  --redis-password  (none; never logged)
    KAVREL_QMT_KEY_PREFIX      --key-prefix      kavrel:qmt
    KAVREL_QMT_ACCOUNT_ID      --account-id      SIM0001 (sim); required for xtquant
    ALLOW_ORDERS               --allow-orders / --no-allow-orders   (sim: on, xtquant: off)
    KAVREL_QMT_REPLY_TTL       --reply-ttl       60 seconds
    KAVREL_QMT_WORKERS         --workers         4
    KAVREL_QMT_BACKEND         --backend         sim
    KAVREL_QMT_USER_DATA_PATH  --user-data-path  the terminal's user-data folder (xtquant)
    KAVREL_QMT_SESSION_ID      --session-id      the trader session number (xtquant)
    KAVREL_QMT_REDIS_CA_FILE   --redis-ca-file   certificates that verify a rediss:// server
    KAVREL_QMT_INSECURE        --insecure        start with orders allowed on an open Redis
    KAVREL_QMT_AUDIT           --audit           audit trail, one file per day (off)

Risk limits (sim: off; xtquant: the figure shown; 0 or "off" switches one off):

    KAVREL_QMT_MAX_ORDER_VALUE        --max-order-value        50000 (price x volume)
    KAVREL_QMT_MAX_ORDER_VOLUME       --max-order-volume       10000 shares
    KAVREL_QMT_MAX_ORDERS_PER_MINUTE  --max-orders-per-minute  20 (accepted, sliding)
    KAVREL_QMT_MAX_POSITION_VALUE     --max-position-value     200000 per code, after the order
    KAVREL_QMT_CODES                  --codes                  any (a list: 600000.SH,000001.SZ)

The halt switch: "kavrel-qmt-agent halt --reason TEXT" makes every agent on the key prefix
refuse new orders until "kavrel-qmt-agent resume" (both take the connection options above).

The simulated clock: without --start-time the market follows the machine's local time;
with it the market starts at that time and runs --speed times faster than real time
(--speed 0 freezes it there). --state PATH keeps the simulated account, its orders and fills
in a file, so an agent started again on it goes on with the same account (and an
accelerated clock goes on from the file's last change when that is later than --start-time).
"""
from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import time
from typing import List, Optional

import redis

from .clock import AcceleratedClock, make_clock
from .core import QmtAgent, mask_url, redis_client
from .guards import TERMINAL_LIMITS, Limits
from .market import normalize_code

BACKENDS = ("sim", "xtquant")
_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off", "")


def _env_flag(name: str) -> Optional[bool]:
    value = os.environ.get(name)
    if value is None:
        return None
    if value.strip().lower() in _TRUE:
        return True
    if value.strip().lower() in _FALSE:
        return False
    raise SystemExit("%s must be one of 1/0, true/false, yes/no, on/off; got %r"
                     % (name, value))


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %d" % value)
    return value


def _connection_options(p: argparse.ArgumentParser) -> None:
    env = os.environ.get
    p.add_argument("--redis-url", default=env("KAVREL_QMT_REDIS_URL", "redis://127.0.0.1:6379/5"),
                   help="redis://[user:password@]host:port/db, rediss:// for TLS")
    p.add_argument("--redis-password", default=env("KAVREL_QMT_REDIS_PASSWORD"))
    p.add_argument("--redis-ca-file", default=env("KAVREL_QMT_REDIS_CA_FILE"),
                   help="CA certificates that verify a rediss:// server")
    p.add_argument("--key-prefix", default=env("KAVREL_QMT_KEY_PREFIX", "kavrel:qmt"))


def build_parser(prog: str, with_backend: bool) -> argparse.ArgumentParser:
    env = os.environ.get
    p = argparse.ArgumentParser(prog=prog, description="Serve the QMT Redis bridge.",
                                epilog=__doc__.split("\n\n", 1)[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    if with_backend:
        p.add_argument("--backend", choices=BACKENDS, default=env("KAVREL_QMT_BACKEND", "sim"))
    _connection_options(p)
    p.add_argument("--account-id", default=env("KAVREL_QMT_ACCOUNT_ID"))
    group = p.add_mutually_exclusive_group()
    group.add_argument("--allow-orders", dest="allow_orders", action="store_true", default=None)
    group.add_argument("--no-allow-orders", dest="allow_orders", action="store_false")
    p.add_argument("--reply-ttl", type=_positive_int,
                   default=env("KAVREL_QMT_REPLY_TTL", "60"), help="seconds a reply is kept")
    p.add_argument("--workers", type=_positive_int, default=env("KAVREL_QMT_WORKERS", "4"))
    p.add_argument("--log-level", default="INFO",
                   choices=("DEBUG", "INFO", "WARNING", "ERROR"))
    _guard_options(p)
    xt = p.add_argument_group("the terminal's SDK (backend xtquant)")
    xt.add_argument("--user-data-path", default=env("KAVREL_QMT_USER_DATA_PATH"))
    xt.add_argument("--session-id", type=int, default=env("KAVREL_QMT_SESSION_ID"))
    sim = p.add_argument_group("simulated market (backend sim)")
    sim.add_argument("--seed", type=int, default=7)
    sim.add_argument("--cash", type=float, default=1_000_000.0, help="starting cash")
    sim.add_argument("--suspend-rate", type=float, default=0.01,
                     help="share of days a code is suspended")
    sim.add_argument("--start-time", default=None,
                     help='simulated start, e.g. "2024-03-01 09:29" (default: local time)')
    sim.add_argument("--speed", type=float, default=1.0,
                     help="simulated seconds per real second (0 freezes the clock)")
    sim.add_argument("--state", default=None, metavar="PATH",
                     help="file keeping the account, orders and fills across restarts")
    return p


# ---------------------------------------------------------------- guards
_LIMIT_OPTIONS = (("max_order_value", float), ("max_order_volume", int),
                  ("max_orders_per_minute", int), ("max_position_value", float))


def _guard_options(p: argparse.ArgumentParser) -> None:
    env = os.environ.get
    g = p.add_argument_group("guards", "limits default to off for sim and to the figures "
                             "below for xtquant; 0 or off switches one off")
    g.add_argument("--insecure", action="store_true", default=None,
                   help="start with orders allowed although Redis has no password and can "
                   "be reached from other machines (a warning every hour)")
    g.add_argument("--audit", default=env("KAVREL_QMT_AUDIT"), metavar="PATH",
                   help="append every order and cancel, its decision and its answer to "
                   "PATH (one file per day, the date before the extension)")
    for name, kind in _LIMIT_OPTIONS:
        g.add_argument("--" + name.replace("_", "-"), default=env("KAVREL_QMT_" + name.upper()),
                       metavar="N" if kind is int else "VALUE",
                       help="xtquant default: %g" % getattr(TERMINAL_LIMITS, name))
    g.add_argument("--codes", default=env("KAVREL_QMT_CODES"),
                   help="the only codes orders may name, e.g. 600000.SH,000001.SZ")


def _limit_value(name: str, kind: type, text: str) -> Optional[float]:
    text = text.strip().lower()
    if text in ("0", "off", "none", ""):
        return None
    try:
        value = kind(text)
    except ValueError:
        raise SystemExit("error: --%s must be %s or off, got %r"
                         % (name.replace("_", "-"), "a whole number" if kind is int
                            else "a number", text)) from None
    if not value > 0 or value == float("inf"):
        raise SystemExit("error: --%s must be above 0, got %r"
                         % (name.replace("_", "-"), text))
    return value


def build_limits(args: argparse.Namespace, backend_name: str) -> Limits:
    """The risk limits of the options and environment over the backend's defaults."""
    base = TERMINAL_LIMITS if backend_name == "xtquant" else Limits()
    values = {}
    for name, kind in _LIMIT_OPTIONS:
        text = getattr(args, name, None)
        values[name] = getattr(base, name) if text is None else _limit_value(name, kind, text)
    codes = base.codes
    if getattr(args, "codes", None) is not None and args.codes.strip().lower() not in (
            "", "any", "off", "none"):
        codes = set()
        for raw in args.codes.replace(",", " ").split():
            code = normalize_code(raw)
            if code is None:
                raise SystemExit("error: --codes takes QMT codes such as 600000.SH, got %r"
                                 % raw)
            codes.add(code)
        codes = frozenset(codes)
    elif getattr(args, "codes", None) is not None:
        codes = None
    return Limits(codes=codes, **values)


def orders_allowed(args: argparse.Namespace) -> bool:
    allow = args.allow_orders
    if allow is None:
        allow = _env_flag("ALLOW_ORDERS")
    if allow is None:
        allow = getattr(args, "backend", "sim") == "sim"   # simulated money: on unless refused
    return allow


def build_agent(args: argparse.Namespace) -> QmtAgent:
    backend_name = getattr(args, "backend", "sim")
    allow = orders_allowed(args)
    limits = build_limits(args, backend_name)
    account_id = args.account_id
    if backend_name == "sim":
        from .sim import SimBackend
        account_id = account_id or "SIM0001"
        try:
            clock = make_clock(args.start_time, args.speed)
        except ValueError as exc:
            raise SystemExit("error: %s" % exc) from None
        try:
            backend = SimBackend(seed=args.seed, clock=clock, cash=args.cash,
                                 account_id=account_id, suspend_rate=args.suspend_rate,
                                 state=args.state)
        except ValueError as exc:
            raise SystemExit("error: --state %s" % exc) from None
        saved = backend.store.last_time if backend.store is not None else None
        if isinstance(clock, AcceleratedClock) and saved is not None and saved > clock():
            # A restart on a state file goes on from the file's time, not back to the start.
            clock.start += saved - clock()
            logging.getLogger("kavrel.qmt_agent").info(
                "simulated clock goes on from %s (the state file's last change)", saved)
    else:
        from .xtquant_backend import XtQuantBackend
        if not account_id or not args.user_data_path:
            raise SystemExit("error: the xtquant backend needs --account-id and "
                             "--user-data-path (or KAVREL_QMT_ACCOUNT_ID and "
                             "KAVREL_QMT_USER_DATA_PATH)")
        try:
            backend = XtQuantBackend(args.user_data_path, account_id,
                                     session_id=args.session_id)
        except ImportError as exc:
            raise SystemExit("error: the xtquant backend needs the terminal's SDK "
                             "(pip install xtquant, on the terminal's Windows machine): %s"
                             % exc) from None
    try:
        return QmtAgent(backend, args.redis_url, redis_password=args.redis_password,
                        key_prefix=args.key_prefix, workers=int(args.workers),
                        reply_ttl=int(args.reply_ttl), allow_orders=allow,
                        account_id=account_id, redis_ca_file=args.redis_ca_file,
                        limits=limits, audit=args.audit)
    except (ValueError, OSError) as exc:
        backend.close()
        raise SystemExit("error: %s" % exc) from None


def _door_check(prog: str, agent: QmtAgent, insecure: bool) -> bool:
    """False when the agent must not start: orders allowed on a Redis anyone may reach."""
    log = logging.getLogger("kavrel.qmt_agent")
    backoff = 0.5
    while True:
        try:
            problem = agent.open_door()
            break
        except (redis.RedisError, OSError) as exc:
            log.warning("redis unavailable (%s); checking who can reach it again in %.1fs",
                        exc, backoff)
            time.sleep(backoff)
            backoff = min(5.0, backoff * 2)
    if problem is None:
        return True
    where = mask_url(agent.redis_url)
    if not insecure:
        sys.stderr.write(
            "%s: refusing to start with orders allowed: Redis %s has no password and %s; "
            "set a password (requirepass, or an ACL user in the URL "
            "redis://user:password@host), bind Redis to 127.0.0.1, or pass --insecure\n"
            % (prog, where, problem))
        return False
    agent.guards.nag = ("INSECURE: orders are allowed and Redis %s has no password and %s: "
                        "whoever reaches it can trade account %s" % (where, problem,
                                                                     agent.account_id))
    return True


def _switch(prog: str, argv: List[str]) -> int:
    """``halt --reason TEXT`` and ``resume``: set or clear the halt switch of a prefix."""
    command = argv[0]
    p = argparse.ArgumentParser(prog="%s %s" % (prog, command),
                                description="Halt trading on every agent of the key prefix"
                                if command == "halt" else "Clear the halt switch.")
    _connection_options(p)
    if command == "halt":
        p.add_argument("--reason", required=True, help="why, shown by ping and in the log")
    args = p.parse_args(argv[1:])
    key = args.key_prefix.rstrip(":") + ":halt"
    try:
        client = redis_client(args.redis_url, args.redis_password, args.redis_ca_file,
                              socket_connect_timeout=3.0, socket_timeout=5.0)
        try:
            if command == "halt":
                reason = args.reason.strip()
                if not reason:
                    raise SystemExit("error: --reason must not be empty")
                client.set(key, reason)
                print("trading halted (%s): %s" % (key, reason))
            else:
                was = client.getdel(key)
                print("trading resumed (%s)%s" % (key, "; it was halted: %s" % was
                                                   if was is not None else "; it was not halted"))
        finally:
            client.close()
    except (ValueError, redis.RedisError, OSError) as exc:
        sys.stderr.write("%s %s: %s\n" % (prog, command, exc))
        return 1
    return 0


def _run(prog: str, with_backend: bool, argv: Optional[List[str]]) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in ("halt", "resume"):
        return _switch(prog, argv)
    args = build_parser(prog, with_backend).parse_args(argv)
    if args.insecure is None:
        args.insecure = bool(_env_flag("KAVREL_QMT_INSECURE"))
    for name in ("reply_ttl", "workers"):     # environment values pass the same check
        try:
            setattr(args, name, _positive_int(str(getattr(args, name))))
        except argparse.ArgumentTypeError as exc:
            raise SystemExit("error: --%s %s" % (name.replace("_", "-"), exc)) from None
    logging.basicConfig(level=args.log_level, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    agent = build_agent(args)
    if agent.allow_orders and not _door_check(prog, agent, args.insecure):
        agent.backend.close()
        agent.guards.close()
        return 2

    def on_signal(signum, frame):
        logging.getLogger("kavrel.qmt_agent").info("signal %d: stopping", signum)
        agent.request_stop()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    agent.run_forever()
    return 0


def main_sim(argv: Optional[List[str]] = None) -> int:
    """``kavrel-qmt-sim``: the agent with the simulated market."""
    return _run("kavrel-qmt-sim", False, argv)


def main_agent(argv: Optional[List[str]] = None) -> int:
    """``kavrel-qmt-agent``: the agent with a chosen backend."""
    return _run("kavrel-qmt-agent", True, argv)
