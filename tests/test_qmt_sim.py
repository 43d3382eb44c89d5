"""The bridge simulator over a real Redis server, spoken to exactly as the gateway speaks."""
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from datetime import date, datetime, timedelta

import pytest
import redis
from hypothesis import given, settings, strategies as st

from kavrel_tools.qmt_agent import FixedClock, QmtAgent, SimBackend, simulator
from kavrel_tools.qmt_agent import core as agent_core
from kavrel_tools.qmt_agent.clock import AcceleratedClock, make_clock
from kavrel_tools.qmt_agent.cli import build_agent, build_parser
from kavrel_tools.qmt_agent.core import mask_url
from kavrel_tools.redis_server import RedisServer
from fakes.qmt_agents import FRIDAY
from qmt_wire import PREFIX, call, ok, send
CODE = "600000.SH"
FIELDS = ["open", "high", "low", "close", "volume"]
SCALARS = ("time", "timetag", "lastPrice", "open", "high", "low", "lastClose", "amount",
           "volume", "pvolume", "stockStatus", "transactionNum")

pytestmark = pytest.mark.timeout(60)


def hist(r, period="1m", count=-1, start="", end="", fill=False, code=CODE):
    params = {"codes": [code], "period": period, "count": count, "start_time": start,
              "end_time": end, "fields": FIELDS, "dividend_type": "follow",
              "fill_data": fill, "subscribe": False}
    return ok(r, "get_market_data_ex", params)[code]


def order(r, direction="BUY", order_type="MARKET", price=0.0, volume=100, ref=None,
          code=CODE):
    return call(r, "place_order", {"code": code, "direction": direction,
                                   "order_type": order_type, "price": price,
                                   "volume": volume, "order_ref": ref or uuid.uuid4().hex})


def stamp(t):
    return datetime.strptime(t, "%Y%m%d%H%M%S" if len(t) == 14 else "%Y%m%d")


# ---------------------------------------------------------------- market data
def test_ping_and_full_tick_shape(sim_agent, redis_client):
    pong = ok(redis_client, "ping")
    assert pong["pong"] is True and pong["allow_orders"] is True and pong["account_id"]
    ticks = ok(redis_client, "get_full_tick", {"codes": [CODE, "000001.sz", "SH.600000"]})
    assert set(ticks) == {CODE, "000001.sz"}          # the framework form is not a QMT code
    t = ticks[CODE]
    assert all(k in t for k in SCALARS)
    for key in ("bidPrice", "askPrice", "bidVol", "askVol"):
        assert len(t[key]) == 5
    assert t["bidPrice"] == sorted(t["bidPrice"], reverse=True)
    assert t["askPrice"] == sorted(t["askPrice"])
    assert t["bidPrice"][0] < t["askPrice"][0]
    assert t["low"] <= t["lastPrice"] <= t["high"] and t["open"] > 0
    assert t["timetag"] == "20240301 10:00:30" and t["pvolume"] == t["volume"] * 100
    assert ok(redis_client, "get_full_tick", {"codes": CODE}) == {CODE: t}   # one code alone


@pytest.mark.parametrize("now, same_as", [
    (datetime(2024, 3, 1, 12, 15), datetime(2024, 3, 1, 11, 30)),     # lunch
    (datetime(2024, 3, 1, 18, 0), datetime(2024, 3, 1, 15, 0)),       # evening
    (datetime(2024, 3, 2, 10, 0), datetime(2024, 3, 1, 15, 0)),       # Saturday
    (datetime(2024, 3, 4, 9, 0), None),                               # Monday pre-open
])
def test_ticks_stand_still_outside_sessions(sim_agent, redis_client, sim_clock, now, same_as):
    fields = ("lastPrice", "open", "high", "low", "volume", "amount", "lastClose")
    sim_clock.set(now)
    t = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
    if same_as is None:
        assert (t["open"], t["volume"], t["amount"]) == (0, 0, 0)
        assert t["lastPrice"] == t["lastClose"] > 0
        return
    sim_clock.set(same_as)
    ref = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
    assert [t[f] for f in fields] == [ref[f] for f in fields]


@pytest.mark.parametrize("hour", [10, 16])
def test_suspended_day_tick_has_no_trading(sim_agent, redis_client, sim_clock, hour):
    day = _suspended_day(sim_agent.backend, CODE)
    sim_clock.set(datetime.combine(day, datetime.min.time()).replace(hour=hour))
    t = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
    assert (t["open"], t["volume"], t["stockStatus"]) == (0, 0, 1)
    assert t["lastPrice"] == t["lastClose"] > 0
    assert t["bidPrice"] == [0] * 5 and t["askVol"] == [0] * 5
    assert ("suspended" if hour == 10 else "market closed") in order(redis_client)["error"]


def test_tick_agrees_with_the_day_so_far(sim_agent, redis_client):
    bars = hist(redis_client, "1m", start="20240301000000", end="20240301235959")
    tick = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
    assert stamp(bars[-1]["time"]) == datetime(2024, 3, 1, 10, 0)    # forming bar, no later
    assert len(bars) == 31
    assert bars[-1]["close"] == tick["lastPrice"] and bars[0]["open"] == tick["open"]
    assert max(b["high"] for b in bars) == tick["high"]
    assert min(b["low"] for b in bars) == tick["low"]
    assert sum(b["volume"] for b in bars) == tick["volume"]


def test_tick_high_and_low_include_the_price_right_now(sim_agent, redis_client, sim_clock):
    path = sim_agent.backend.market.day(CODE, FRIDAY.date())
    seen = set()
    for k in range(1, 239):
        last = path.price_at(k + 0.5)
        done = path.highs[:k] + [path.opens[k]], path.lows[:k] + [path.opens[k]]
        side = "high" if last > max(done[0]) else "low" if last < min(done[1]) else None
        if side is None or side in seen:
            continue
        seen.add(side)
        minute = 570 + k if k < 120 else 780 + k - 120
        sim_clock.set(datetime(2024, 3, 1, minute // 60, minute % 60, 30))
        tick = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
        assert tick["lastPrice"] == last and tick[side] == last
    assert seen == {"high", "low"}


@pytest.mark.parametrize("e0, e1", [(10, 12), (10.5, 12), (10.5, 11.5), (0, 240), (238.25, 240),
                                    (119.5, 120.0), (3.2, 3.7)])
def test_price_range_covers_whole_minutes_and_both_ends(e0, e1):
    path = SimBackend(clock=FixedClock(FRIDAY)).market.day(CODE, FRIDAY.date())
    inside = [k for k in range(240) if e0 <= k and k + 1 <= e1]
    ends = [path.price_at(e0), path.price_at(e1)]
    assert path.price_range(e0, e1) == (min([path.lows[k] for k in inside] + ends),
                                        max([path.highs[k] for k in inside] + ends))


def test_minute_history_has_sessions_and_gaps(sim_agent, redis_client, sim_clock):
    sim_clock.set(datetime(2024, 3, 5, 8, 0))                  # Tuesday before the open
    bars = hist(redis_client, "1m", count=480, end="20240305080000")
    times = [stamp(b["time"]) for b in bars]
    assert len(bars) == 480 and times == sorted(times)
    assert times[0] == datetime(2024, 3, 1, 9, 30) and times[-1] == datetime(2024, 3, 4, 14, 59)
    gaps = {}
    for a, b in zip(times, times[1:]):
        if b - a != timedelta(minutes=1):
            gaps[(a.strftime("%a %H:%M"), b.strftime("%a %H:%M"))] = True
    assert set(gaps) == {("Fri 11:29", "Fri 13:00"), ("Fri 14:59", "Mon 09:30"),
                         ("Mon 11:29", "Mon 13:00")}
    for t in times:
        assert "09:30" <= t.strftime("%H:%M") < "11:30" or "13:00" <= t.strftime("%H:%M") < "15:00"


@pytest.mark.parametrize("count, start, end, first, last, n", [
    (3, "", "20240301093300", "20240301093100", "20240301093300", 3),
    (-1, "20240301093000", "20240301093459", "20240301093000", "20240301093400", 5),
    (2, "20240301093000", "20240301093459", "20240301093300", "20240301093400", 2),
    (0, "20240229145800", "20240301093100", "20240229145800", "20240301093100", 4),
    (5, "", "20240401100000", "20240301095600", "20240301100000", 5),     # clipped at now
    (2, "", "20240229", "20240229145800", "20240229145900", 2),          # a date: whole day
])
def test_minute_window_and_count(sim_agent, redis_client, count, start, end, first, last, n):
    bars = hist(redis_client, "1m", count=count, start=start, end=end)
    assert (bars[0]["time"], bars[-1]["time"], len(bars)) == (first, last, n)
    assert set(bars[0]) == {"time"} | set(FIELDS)


def test_daily_bars_match_their_minutes(sim_agent, redis_client):
    days = hist(redis_client, "1d", count=6, end="20240301")
    assert [d["time"] for d in days] == ["20240223", "20240226", "20240227", "20240228",
                                         "20240229", "20240301"]
    mins = hist(redis_client, "1m", start="20240229000000", end="20240229235959")
    assert len(mins) == 240
    day = days[-2]
    assert day["open"] == mins[0]["open"] and day["close"] == mins[-1]["close"]
    assert day["high"] == max(m["high"] for m in mins)
    assert day["low"] == min(m["low"] for m in mins)
    assert day["volume"] == sum(m["volume"] for m in mins)
    assert days[-2]["close"] == ok(redis_client, "get_full_tick",
                                   {"codes": [CODE]})[CODE]["lastClose"]


def _suspended_day(backend, code):
    d = date(2023, 1, 2)
    while not backend.market.is_suspended(code, d):
        d += timedelta(days=1)
    return d


@pytest.mark.parametrize("period", ["1d", "1m"])
def test_fill_data_gives_placeholders_for_suspended_days(sim_agent, redis_client, period):
    day = _suspended_day(sim_agent.backend, CODE)
    lo, hi = day - timedelta(days=7), day + timedelta(days=7)
    fmt = "%Y%m%d" if period == "1d" else "%Y%m%d%H%M%S"
    start, end = lo.strftime(fmt), (hi.strftime(fmt) if period == "1d"
                                    else datetime.combine(hi, datetime.max.time()).strftime(fmt))
    plain = hist(redis_client, period, start=start, end=end, fill=False)
    filled = hist(redis_client, period, start=start, end=end, fill=True)
    on_day = [b for b in filled if b["time"].startswith(day.strftime("%Y%m%d"))]
    assert len(on_day) == (1 if period == "1d" else 240)
    assert all(b[f] == 0 for b in on_day for f in FIELDS)
    assert not [b for b in plain if b["time"].startswith(day.strftime("%Y%m%d"))]
    assert len(filled) - len(plain) == len(on_day)
    assert all(any(b[f] for f in FIELDS) for b in plain)


@pytest.mark.parametrize("seed, code, wild", [(7, CODE, False), (8, "000001.SZ", False),
                                              (9, "830799.BJ", True), (10, "688981.SH", True)])
def test_daily_walk_keeps_the_limits_the_grid_and_suspensions(seed, code, wild, monkeypatch):
    from kavrel_tools.qmt_agent import market
    if wild:                                   # moves that run into the daily limits
        monkeypatch.setattr(market._CodeWalk, "DAILY_SD", 0.2)
        monkeypatch.setattr(market._CodeWalk, "MAX_MOVE", 0.5)
    walk = market.SimMarket(seed, suspend_rate=0.05)._walk(code, 3000)
    closes = [walk.base] + walk.closes
    for prev, close, stopped in zip(closes, closes[1:], walk.suspended):
        down, up = market.price_limits(prev)
        assert abs(up - prev * 1.1) < 0.0051 and abs(down - prev * 0.9) < 0.0051
        assert down <= close <= up
        assert close == round(close, 2) and close > 0
        if stopped:
            assert close == prev
    assert 0.1 < sum(walk.suspended) / len(walk.suspended) * 20 < 2.0
    moved = sum(c != p for p, c in zip(closes, closes[1:]))
    assert moved > len(walk.closes) * 0.6                   # it does move


def test_same_seed_same_market_other_seed_other(redis_client):
    a, b, c = (SimBackend(seed=s, clock=FixedClock(FRIDAY)) for s in (7, 7, 8))
    params = {"codes": [CODE], "period": "1m", "count": 50}
    assert a.op_get_market_data_ex(params) == b.op_get_market_data_ex(params)
    assert a.op_get_market_data_ex(params) != c.op_get_market_data_ex(params)


def test_records_read_by_the_gateways_bar_reader(sim_agent, redis_client):
    kh = pytest.importorskip("kavrel_trader.gateways.qmt.kline_history")
    from kavrel_trader.core.security import Stock
    rows = hist(redis_client, "1m", count=10)
    bars = kh.records_to_bars(rows, Stock("SH.600000", "x", 100))
    assert [b.datetime for b in bars] == [stamp(r["time"]) for r in rows]
    assert [b.close for b in bars] == [r["close"] for r in rows]


# ---------------------------------------------------------------- orders and account
def test_market_buy_fills_at_the_ask_and_books_cash_and_position(sim_agent, redis_client, events,
                                                                 sim_clock):
    ask = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]["askPrice"][0]
    reply = order(redis_client, volume=300, ref="ref-1")
    assert reply["ok"] and reply["data"]["status"] == "filled"
    assert reply["data"]["order_ref"] == "ref-1" and reply["data"]["traded_price"] == ask
    ev = events.take(3)
    assert [(e["order_ref"], e["status"], e["submitted"], e["cancelled"]) for e in ev] == [
        ("ref-1", "submitted", True, False), ("ref-1", "trade", True, False),
        ("ref-1", "filled", True, False)]
    fee = max(5.0, round(ask * 300 * 0.0003, 2))
    asset = ok(redis_client, "query_asset")
    assert asset["cash"] == pytest.approx(1_000_000 - ask * 300 - fee, abs=0.011)
    assert asset["available_cash"] == asset["cash"]
    pos = ok(redis_client, "query_positions")
    assert [(p["code"], p["volume"], p["can_use_volume"], p["cost_price"]) for p in pos] == [
        (CODE, 300, 0, ask)]                             # T+1: not sellable today
    assert order(redis_client, "SELL", volume=100)["ok"] is False
    sim_clock.set(datetime(2024, 3, 4, 10, 0))               # next trading day
    assert ok(redis_client, "query_positions")[0]["can_use_volume"] == 300
    bid = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]["bidPrice"][0]
    sold = order(redis_client, "SELL", volume=300)
    assert sold["ok"] and sold["data"]["traded_price"] == bid
    assert ok(redis_client, "query_positions") == []
    tax_and_fee = max(5.0, round(bid * 300 * 0.0003, 2)) + bid * 300 * 0.0005
    assert ok(redis_client, "query_asset")["cash"] == pytest.approx(
        asset["cash"] + bid * 300 - tax_and_fee, abs=0.011)


def _rest_of_day(backend, now):
    path = backend.market.day(CODE, now.date())
    e = (now - datetime.combine(now.date(), datetime.min.time())).seconds / 60.0 - 570
    last = path.price_at(e)
    return min(path.lows[int(e) + 1:] + [last]), max(path.highs[int(e) + 1:] + [last]), last


@pytest.mark.parametrize("direction", ["BUY", "SELL"])
@pytest.mark.parametrize("reached", [True, False])
def test_resting_limit_order_fills_when_traded_through_or_expires(sim_agent, redis_client, events,
                                                                   sim_clock, direction, reached):
    if direction == "SELL":
        sim_clock.set(datetime(2024, 2, 29, 10, 0))
        assert order(redis_client, volume=1000)["ok"]
        sim_clock.set(FRIDAY)
        events.take(3)
    low, high, last = _rest_of_day(sim_agent.backend, FRIDAY)
    assert low < last < high            # the seed gives room on both sides
    if direction == "BUY":
        price = round(low + 0.01, 2) if reached else round(low - 0.01, 2)
    else:
        price = round(high - 0.01, 2) if reached else round(high + 0.01, 2)
    cash0 = ok(redis_client, "query_asset")["available_cash"]
    reply = order(redis_client, direction, "LIMIT", price, 100, ref="rest")
    assert reply["ok"] and reply["data"]["status"] == "submitted", reply
    if direction == "BUY":
        assert ok(redis_client, "query_asset")["available_cash"] < cash0 - price * 100 + 1
    else:
        assert ok(redis_client, "query_positions")[0]["frozen_volume"] == 100
    sim_clock.set(datetime(2024, 3, 1, 15, 0, 1))
    ev = events.take(3 if reached else 2)
    assert [e["status"] for e in ev] == (["submitted", "trade", "filled"] if reached
                                                 else ["submitted", "cancelled"])
    assert ev[-1]["order_ref"] == "rest"
    asset = ok(redis_client, "query_asset")
    assert asset["frozen_cash"] == 0 and asset["available_cash"] == asset["cash"]
    if reached:
        assert ev[-1]["traded_price"] == price
    else:
        assert ev[-1]["cancelled"] is True and "expired" in ev[-1]["reason"]


@pytest.mark.parametrize("by", ["order_ref", "order_id"])
def test_cancel_resting_order(sim_agent, redis_client, events, by):
    low, _, _ = _rest_of_day(sim_agent.backend, FRIDAY)
    placed = order(redis_client, "BUY", "LIMIT", round(low - 0.05, 2), 100, ref="c-1")["data"]
    cash = ok(redis_client, "query_asset")
    assert cash["frozen_cash"] > 0
    done = call(redis_client, "cancel_order", {"order_id": placed[by]})
    assert done["ok"] and done["data"]["status"] == "cancelled"
    ev = events.take(2)
    assert ev[-1]["order_ref"] == "c-1" and ev[-1]["cancelled"] is True
    assert ev[-1]["submitted"] is False
    assert ok(redis_client, "query_asset")["frozen_cash"] == 0
    again = call(redis_client, "cancel_order", {"order_id": placed[by]})
    assert again == {"ok": False, "error": "order %s is already cancelled" % placed[by]}
    assert "unknown order" in call(redis_client, "cancel_order", {"order_id": "nope"})["error"]


@pytest.mark.parametrize("now, kw, reason", [
    (FRIDAY, dict(direction="HOLD"), "direction must be BUY or SELL"),
    (FRIDAY, dict(order_type="STOP"), "order_type must be MARKET or LIMIT"),
    (FRIDAY, dict(volume=0), "volume must be a positive"),
    (FRIDAY, dict(volume=150), "multiple of 100"),
    (FRIDAY, dict(volume="lots"), "volume must be a number"),
    (FRIDAY, dict(volume=100.5), "whole number"),
    (FRIDAY, dict(code="SH.600000"), "invalid code"),
    (FRIDAY, dict(order_type="LIMIT", price=0), "positive price"),
    (FRIDAY, dict(order_type="LIMIT", price=63.005), "0.01 price grid"),
    (FRIDAY, dict(order_type="LIMIT", price=999.0), "outside today's limits"),
    (FRIDAY, dict(price=float("nan")), "price must be"),
    (FRIDAY, dict(volume=10 ** 400), "volume must be a finite number, got 1000000"),
    (FRIDAY, dict(volume=10_000_000), "insufficient cash"),
    (FRIDAY, dict(order_ref="r-\udcff"), "not valid text (a lone surrogate)"),
    (FRIDAY, dict(direction="SELL"), "insufficient sellable shares"),
    (datetime(2024, 3, 1, 12, 0), dict(), "market orders only during continuous"),
    (datetime(2024, 3, 1, 15, 0), dict(order_type="LIMIT", price=63.0), "market closed"),
    (datetime(2024, 3, 2, 10, 0), dict(), "market closed"),
])
def test_refused_orders_change_nothing(sim_agent, redis_client, events, sim_clock, now, kw, reason):
    sim_clock.set(now)
    before = ok(redis_client, "query_asset")
    params = dict(code=CODE, direction="BUY", order_type="MARKET", price=0.0, volume=100,
                  order_ref="x")
    params.update(kw)
    text = json.dumps({"id": "r1", "op": "place_order", "params": params}).replace(
        "NaN", '"NaN"')
    redis_client.rpush(PREFIX + ":req", text)
    reply = json.loads(redis_client.brpop([PREFIX + ":res:r1"], timeout=5)[1])
    assert reply["ok"] is False and reason in reply["error"], reply
    assert ok(redis_client, "query_asset") == before
    assert events.take(1, wait=0.5) == []


def test_an_event_with_text_utf8_cannot_carry_goes_out_escaped(sim_agent, events):
    """A lone surrogate has no UTF-8 form: the event goes out with it escaped, and does not
    wait at the head of the queue in front of every later event."""
    assert sim_agent.publish("note", {"text": "bad \udcff"}) is True
    assert sim_agent.pending_events == 0
    assert events.take(1, kind="note") == [{"text": "bad \udcff"}]


def test_a_fill_that_came_first_wins_over_a_cancel():
    # No agent, so no background matching: the cancel itself must find the fill.
    clock = FixedClock(FRIDAY)
    backend = SimBackend(clock=clock)
    low, _, _ = _rest_of_day(backend, FRIDAY)
    placed = backend.op_place_order({"code": CODE, "direction": "BUY", "order_type": "LIMIT",
                                     "price": round(low + 0.01, 2), "volume": 100})
    assert placed["status"] == "submitted"
    clock.set(datetime(2024, 3, 1, 15, 0))
    with pytest.raises(Exception, match="already filled"):
        backend.op_cancel_order({"order_id": placed["order_id"]})


def test_duplicate_order_ref_is_refused(sim_agent, redis_client):
    assert order(redis_client, ref="dup")["ok"]
    again = order(redis_client, ref="dup")
    assert again["ok"] is False and "already used" in again["error"]
    assert ok(redis_client, "query_positions")[0]["volume"] == 100


def test_allow_orders_off_refuses_every_order(redis_server, redis_client, events):
    ag = simulator(redis_server.url, clock=FixedClock(FRIDAY), allow_orders=False)
    with ag:
        reply = order(redis_client)
        assert reply["ok"] is False and "ALLOW_ORDERS" in reply["error"]
        assert ok(redis_client, "ping")["allow_orders"] is False
        assert ok(redis_client, "query_positions") == []
        assert ok(redis_client, "query_asset")["cash"] == 1_000_000
    assert events.take(1, wait=0.5) == []


# ---------------------------------------------------------------- wire robustness
@pytest.mark.parametrize("request_, reason", [
    ({"op": "ping", "params": []}, "params must be a JSON object"),
    ({"params": {}}, "no op"),
    ({"op": "launch"}, "unknown op 'launch'"),
    ({"op": "get_full_tick", "params": {"codes": 600000}}, "codes must be"),
    ({"op": "get_full_tick", "params": {}}, "codes must be"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "period": "5m"}}, "period"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "count": "many"}}, "count"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "start_time": "yesterday"}},
     "start_time"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "fields": ["vwap"]}}, "vwap"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "fill_data": "yes"}},
     "fill_data"),
    ({"op": "get_market_data_ex", "params": {"codes": [CODE], "dividend_type": "x"}},
     "dividend_type"),
    ({"op": "get_market_data_ex", "params": {"codes": ["600000"]}}, "invalid code"),
    ({"op": "cancel_order", "params": {"order_id": {"a": 1}}}, "order_id"),
])
def test_bad_requests_get_a_reason(sim_agent, redis_client, request_, reason):
    req = dict(request_, id="bad-1")
    redis_client.rpush(PREFIX + ":req", json.dumps(req))
    reply = json.loads(redis_client.brpop([PREFIX + ":res:bad-1"], timeout=5)[1])
    assert reply["ok"] is False and reason in reply["error"], reply


@pytest.mark.parametrize("raw", ["not json", "[1, 2]", "null", '{"op": "ping"}',
                                 '{"id": "", "op": "ping"}', '{"id": true, "op": "ping"}',
                                 '{"id": "a b", "op": "ping"}', "\xff\xfe", '{"id": 1e999}'])
def test_unanswerable_requests_are_dropped_and_the_agent_lives(sim_agent, redis_client, raw):
    redis_client.rpush(PREFIX + ":req", raw)
    assert ok(redis_client, "ping")["pong"] is True
    assert [k for k in redis_client.keys("*") if ":res:" in k] == []


_JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=12),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner,
                                                                  max_size=4),
    max_leaves=12)
_KEYS = st.sampled_from(["codes", "period", "count", "start_time", "end_time", "fields",
                         "dividend_type", "fill_data", "subscribe", "code", "direction",
                         "order_type", "price", "volume", "order_ref", "order_id"])
_VALUES = _JSON | st.sampled_from([CODE, [CODE], "1m", "1d", "BUY", "SELL", "LIMIT", "MARKET",
                                   "20240301", "20240301093000", 100, 63.5, 5, -1])


@settings(max_examples=400)
@given(op=st.sampled_from(["get_full_tick", "get_market_data_ex", "place_order",
                           "cancel_order", "query_asset", "query_orders", "query_trades"]),
       params=st.dictionaries(_KEYS, _VALUES, min_size=1, max_size=10))
def test_any_request_gets_a_well_formed_answer(op, params):
    ag = QmtAgent(SimBackend(clock=FixedClock(FRIDAY)), "redis://127.0.0.1:1/0",
                  allow_orders=True)
    req_id, got_op, reply = ag._answer(json.dumps({"id": "f1", "op": op, "params": params}))
    assert req_id == "f1" and got_op == op
    assert isinstance(reply["ok"], bool)
    if not reply["ok"]:
        assert isinstance(reply["error"], str) and reply["error"]
        assert not reply["error"].startswith(("TypeError", "AttributeError", "KeyError",
                                              "ValueError", "IndexError", "OverflowError"))
    json.dumps(reply, allow_nan=False)


def test_backend_fault_is_a_failed_reply(sim_agent, redis_client, monkeypatch):
    def boom(params):
        raise ZeroDivisionError("boom")

    monkeypatch.setitem(sim_agent._ops, "query_asset", boom)
    reply = call(redis_client, "query_asset")
    assert reply == {"ok": False, "error": "ZeroDivisionError: boom"}
    assert ok(redis_client, "ping")["pong"] is True


def test_reply_expires_when_nobody_reads_it(sim_agent, redis_client):
    req_id = send(redis_client, "ping")
    key = PREFIX + ":res:" + req_id
    deadline = time.monotonic() + 5
    while not redis_client.exists(key) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert 0 < redis_client.ttl(key) <= 30
    assert redis_client.llen(key) == 1


def test_concurrent_callers_each_get_their_own_reply(sim_agent, redis_client):
    errors = []

    def worker(n):
        try:
            for i in range(40):
                codes = ["%06d.SZ" % (n * 100 + i)]
                assert list(ok(redis_client, "get_full_tick", {"codes": codes})) == codes
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and not any(t.is_alive() for t in threads)


def test_keeps_serving_across_a_redis_restart(sim_clock, monkeypatch):
    # Short waits and retries: the agent sees the outage and retries several times in it.
    monkeypatch.setattr(agent_core, "_POP_WAIT", 0.1)
    monkeypatch.setattr(agent_core, "_RETRY_FIRST", 0.05)
    monkeypatch.setattr(agent_core, "_RETRY_MAX", 0.2)
    with RedisServer() as srv:
        r = redis.Redis(host=srv.host, port=srv.port, decode_responses=True)
        with simulator(srv.url, clock=sim_clock, key_prefix="other:") as ag:
            assert ok(r, "ping", prefix="other")["pong"]
            srv.stop()
            time.sleep(0.5)
            srv.start()
            deadline, pong = time.monotonic() + 15, None
            while pong is None and time.monotonic() < deadline:
                try:
                    pong = ok(r, "ping", prefix="other", wait=2)
                except (redis.ConnectionError, AssertionError):
                    time.sleep(0.2)
            assert pong and pong["pong"] is True and ag.running
        r.close()


@pytest.mark.parametrize("in_url", [True, False])
def test_password_protected_redis(sim_clock, in_url):
    with RedisServer(password="pw-7") as srv:
        url = srv.url if in_url else "redis://%s:%d/0" % (srv.host, srv.port)
        r = redis.Redis(host=srv.host, port=srv.port, password="pw-7", decode_responses=True)
        with QmtAgent(SimBackend(clock=sim_clock), url,
                      redis_password=None if in_url else "pw-7"):
            assert ok(r, "ping")["pong"] is True
        r.close()


# ---------------------------------------------------------------- lifecycle, flags, logs
def test_stop_is_prompt_and_leaves_no_threads(redis_server, redis_client, sim_clock):
    ag = simulator(redis_server.url, clock=sim_clock).start()
    assert ok(redis_client, "ping")
    started = time.monotonic()
    ag.stop()
    assert time.monotonic() - started < 3.0 and not ag.running
    assert [t.name for t in threading.enumerate() if t.name.startswith("qmt-agent")] == []
    send(redis_client, "ping")
    time.sleep(0.8)
    assert redis_client.llen(PREFIX + ":req") == 1          # nobody serves after stop


def test_requests_are_served_in_the_order_sent(redis_server, redis_client, sim_clock, caplog):
    caplog.set_level(logging.INFO, logger="kavrel.qmt_agent")
    ids = [send(redis_client, "ping", req_id="req-%d" % i) for i in range(6)]
    with simulator(redis_server.url, clock=sim_clock, workers=1):
        for req_id in ids:
            assert redis_client.blpop([PREFIX + ":res:" + req_id], timeout=5)
    served = [r.getMessage().split()[1] for r in caplog.records
              if r.getMessage().startswith("op=ping")]
    assert served == ["id=" + i for i in ids]


def test_serves_after_idling_longer_than_its_waits(redis_server, redis_client, sim_clock,
                                                  monkeypatch):
    monkeypatch.setattr(agent_core, "_POP_WAIT", 0.1)
    with simulator(redis_server.url, clock=sim_clock, workers=1):
        time.sleep(0.35)                   # several empty waits on the request list
        assert ok(redis_client, "ping", wait=3)["pong"] is True


@pytest.mark.parametrize("entry, sig", [
    (["-m", "kavrel_tools.qmt_agent", "--backend", "sim"], signal.SIGTERM),
    (["-c", "from kavrel_tools.qmt_agent.cli import main_sim; main_sim()"], signal.SIGINT),
])
def test_process_stops_cleanly_on_signal(redis_server, redis_client, entry, sig):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..", "python"),
               KAVREL_QMT_REDIS_URL=redis_server.url, ALLOW_ORDERS="0")
    cmd = [sys.executable] + entry + ["--start-time", "2024-03-01 10:00", "--speed", "0",
                                     "--workers", "2"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        pong = None
        deadline = time.monotonic() + 20
        while pong is None and time.monotonic() < deadline and proc.poll() is None:
            req_id = send(redis_client, "ping")
            got = redis_client.brpop([PREFIX + ":res:" + req_id], timeout=1)
            pong = json.loads(got[1]) if got else None
        assert pong and pong["data"]["time"] == "2024-03-01 10:00:00", proc.poll()
        assert pong["data"]["allow_orders"] is False
        proc.send_signal(sig)
        assert proc.wait(10) == 0
        err = proc.stderr.read()
        assert "op=ping id=" in err and "stopped after" in err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("url, shown", [
    ("redis://:s3cret@127.0.0.1:1/5", "redis://:***@127.0.0.1:1/5"),
    ("redis://user:s3cret@127.0.0.1:1/0", "redis://user:***@127.0.0.1:1/0"),
    ("redis://127.0.0.1:1/5", "redis://127.0.0.1:1/5"),
])
def test_passwords_never_logged(url, shown, caplog):
    # Port 1: nothing listens, so the agent logs its start, a refused connection and a
    # reply it could not write; none of it may carry a password.
    assert mask_url(url) == shown
    caplog.set_level(logging.INFO, logger="kavrel.qmt_agent")
    ag = QmtAgent(SimBackend(clock=FixedClock(FRIDAY)), url, redis_password="pw-x1").start()
    ag.serve_one(json.dumps({"id": "a1", "op": "ping"}))
    time.sleep(0.3)
    ag.stop()
    assert "s3cret" not in caplog.text and "pw-x1" not in caplog.text
    assert shown in caplog.text and "op=ping id=a1" in caplog.text


@pytest.mark.parametrize("argv, env, allow", [
    ([], {}, True),
    ([], {"ALLOW_ORDERS": "0"}, False),
    (["--allow-orders"], {"ALLOW_ORDERS": "off"}, True),
    (["--no-allow-orders"], {}, False),
])
def test_allow_orders_flag_and_environment(argv, env, allow, monkeypatch):
    monkeypatch.delenv("ALLOW_ORDERS", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    args = build_parser("kavrel-qmt-sim", False).parse_args(argv + ["--key-prefix", "p::"])
    ag = build_agent(args)
    assert ag.allow_orders is allow and ag.req_key == "p:req"
    ag.stop()


@pytest.mark.parametrize("argv", [["--workers", "0"], ["--reply-ttl", "x"],
                                  ["--speed", "3"], ["--start-time", "tomorrow"]])
def test_bad_flags_exit_with_a_message(argv, capsys):
    from kavrel_tools.qmt_agent.cli import main_sim
    with pytest.raises(SystemExit) as info:
        main_sim(argv)
    assert info.value.code != 0


def test_clocks():
    ticks = iter([100.0, 100.0, 130.0])
    acc = AcceleratedClock(FRIDAY, speed=60, monotonic=lambda: next(ticks))
    assert acc() == FRIDAY and acc() == FRIDAY + timedelta(minutes=30)
    assert make_clock("2024-03-01 09:29", 0)() == datetime(2024, 3, 1, 9, 29)
    fixed = FixedClock(FRIDAY)
    assert fixed.advance(minutes=5) == FRIDAY + timedelta(minutes=5)


# ---------------------------------------------------------------- fills, queries, event log
import itertools  # noqa: E402

from qmt_wire import wait_for  # noqa: E402


def _seq(text):
    ms, n = text.split("-")
    return int(ms), int(n)


@pytest.mark.parametrize("order_type, then", [("MARKET", "fill"), ("LIMIT", "fill"),
                                              ("MARKET", "cancel")])
def test_a_large_order_fills_in_parts_over_steps_at_several_prices(redis_server, redis_client,
                                                                   events, sim_clock, order_type,
                                                                   then):
    with simulator(redis_server.url, clock=sim_clock, cash=10 ** 9) as ag:
        tick = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
        levels = 5 if order_type == "MARKET" else 2
        shown = [v * 100 for v in tick["askVol"][:levels]]
        limit = tick["askPrice"][levels - 1]
        volume = sum(shown) + 200
        placed = order(redis_client, "BUY", order_type, limit, volume, ref="big")["data"]
        assert (placed["status"], placed["traded_volume"]) == ("partly_filled", sum(shown))
        ev = events.take(1 + 2 * levels)
        assert ev[0]["status"] == "submitted"
        fills, states = ev[1::2], ev[2::2]
        assert [(f["status"], f["traded_volume"], f["traded_price"]) for f in fills] == [
            ("trade", v, p) for v, p in zip(shown, tick["askPrice"])]
        assert [s["traded_volume"] for s in states] == list(itertools.accumulate(shown))
        assert all(s["status"] == "partly_filled" for s in states)
        amount = sum(round(v * p, 2) for v, p in zip(shown, tick["askPrice"]))
        assert states[-1]["traded_price"] == round(amount / sum(shown), 4)
        assert all(f["time"] == "2024-03-01 10:00:30" for f in fills)
        if then == "cancel":
            done = ok(redis_client, "cancel_order", {"order_id": "big"})
            assert (done["status"], done["traded_volume"]) == ("cancelled", sum(shown))
            last = events.take(1)
        else:
            sim_clock.advance(seconds=1)          # the next step: the rest from a new book
            last = events.take(2)
            assert last[0]["status"] == "trade" and last[0]["traded_volume"] == 200
            assert last[0]["time"] == "2024-03-01 10:00:31"
            fills = fills + [last[0]]
            amount += round(200 * last[0]["traded_price"], 2)
        state = last[-1]
        assert (state["status"], state["traded_volume"]) == (
            ("cancelled", sum(shown)) if then == "cancel" else ("filled", volume))
        assert ok(redis_client, "query_orders") == [
            {"order_ref": "big", "order_id": placed["order_id"], "code": CODE,
             "status": state["status"], "volume": volume, "traded_volume": state["traded_volume"],
             "traded_price": state["traded_price"], "direction": "BUY",
             "order_type": order_type, "price": placed["price"]}]
        trades = ok(redis_client, "query_trades")
        keys = ("trade_id", "order_ref", "order_id", "code", "traded_volume", "traded_price",
                "time")
        assert [{k: t[k] for k in keys} for t in trades] == [{k: f[k] for k in keys}
                                                             for f in fills]
        assert len({t["trade_id"] for t in trades}) == len(trades)
        fee = max(5.0, round(amount * 0.0003, 2))
        asset = ok(redis_client, "query_asset")
        assert asset["cash"] == pytest.approx(10 ** 9 - amount - fee, abs=0.02)
        assert asset["frozen_cash"] == 0
        pos = ok(redis_client, "query_positions")
        assert [(p["volume"], p["can_use_volume"]) for p in pos] == [
            (state["traded_volume"], 0)]


def test_orders_share_what_a_level_shows_at_one_second(sim_agent, redis_client, sim_clock):
    tick = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]
    first = order(redis_client, volume=tick["askVol"][0] * 100)["data"]
    second = order(redis_client, volume=100)["data"]
    assert (first["traded_price"], second["traded_price"]) == tuple(tick["askPrice"][:2])
    sim_clock.advance(seconds=1)
    third = order(redis_client, volume=100)["data"]
    new_ask = ok(redis_client, "get_full_tick", {"codes": [CODE]})[CODE]["askPrice"][0]
    assert third["traded_price"] == new_ask


def test_events_are_numbered_logged_and_kept_while_redis_is_away(redis_server, redis_client,
                                                                 sim_clock, caplog):
    log_key = PREFIX + ":events:log"
    ps = redis_client.pubsub(ignore_subscribe_messages=True)
    ps.subscribe(PREFIX + ":events")
    buy = {"code": CODE, "direction": "BUY", "order_type": "MARKET", "volume": 100}
    with simulator(redis_server.url, clock=sim_clock) as ag:
        order(redis_client, ref="live")
        entries = redis_client.xrange(log_key)
        texts = []
        while len(texts) < 3:
            m = ps.get_message(timeout=1)
            if m is not None:
                texts.append(m["data"])
        assert [e[1]["event"] for e in entries] == texts
        for entry_id, fields in entries:
            assert list(json.loads(fields["event"]))[0] == "seq"
            assert json.loads(fields["event"])["seq"] == entry_id
        ps.close()
        ag.max_pending = 4
        redis_server.stop()
        for ref in ("away-1", "away-2"):      # three events each; the buffer keeps four
            ag.backend.op_place_order(dict(buy, order_ref=ref))
        assert ag.pending_events == 4
        ag.max_pending = 100
        redis_server.start()
        ag.backend.op_place_order(dict(buy, order_ref="back"))   # waits behind the four
        assert wait_for(lambda: redis_client.xlen(log_key) >= 7, wait=15)
        assert wait_for(lambda: ag.pending_events == 0)
    got = [json.loads(f["event"]) for _, f in redis_client.xrange(log_key)]
    assert [(e["data"]["order_ref"], e["data"]["status"]) for e in got] == [
        ("away-1", "filled"), ("away-2", "submitted"), ("away-2", "trade"),
        ("away-2", "filled"), ("back", "submitted"), ("back", "trade"), ("back", "filled")]
    seqs = [_seq(e["seq"]) for e in got]
    assert seqs == sorted(set(seqs))
    assert caplog.text.count("dropping the oldest") == 1
    assert "2 events were dropped" in caplog.text


def test_the_state_file_keeps_the_account_across_a_restart(redis_server, redis_client, sim_clock,
                                                           tmp_path):
    path = str(tmp_path / "sim.db")
    queries = ("query_asset", "query_positions", "query_orders", "query_trades")
    low, _, _ = _rest_of_day(SimBackend(clock=sim_clock), FRIDAY)
    with simulator(redis_server.url, clock=sim_clock, state=path):
        order(redis_client, volume=500, ref="kept")
        rest = order(redis_client, "BUY", "LIMIT", round(low - 0.05, 2), 100, ref="rest")
        before = {q: ok(redis_client, q) for q in queries}
    assert before["query_asset"]["frozen_cash"] > 0 and before["query_trades"]
    with simulator(redis_server.url, clock=sim_clock, state=path, cash=5.0):
        assert {q: ok(redis_client, q) for q in queries} == before
        again = order(redis_client, volume=100, ref="kept")
        assert again["ok"] is False and "already used" in again["error"]
        assert ok(redis_client, "cancel_order", {"order_id": "rest"})["status"] == "cancelled"
        new = order(redis_client, volume=100, ref="new")["data"]
        assert int(new["order_id"]) > int(rest["data"]["order_id"])
        trades = ok(redis_client, "query_trades")
        assert len({t["trade_id"] for t in trades}) == len(trades) > len(before["query_trades"])
        after = {q: ok(redis_client, q) for q in queries}
    with simulator(redis_server.url, clock=sim_clock, state=path):
        assert {q: ok(redis_client, q) for q in queries} == after
    sim_clock.set(datetime(2024, 3, 4, 10, 0))
    with simulator(redis_server.url, clock=sim_clock, state=path):
        held = sum(o["traded_volume"] for o in after["query_orders"])
        assert ok(redis_client, "query_positions")[0]["can_use_volume"] == held   # T+1
        assert ok(redis_client, "query_orders") == []        # today's orders only
    with pytest.raises(ValueError, match="keeps account SIM0001"):
        SimBackend(clock=sim_clock, state=path, account_id="OTHER")
    ag = build_agent(build_parser("kavrel-qmt-sim", False).parse_args(
        ["--state", path, "--start-time", "2024-03-01 09:31", "--redis-url", redis_server.url]))
    assert FRIDAY <= ag.backend.clock() < FRIDAY + timedelta(minutes=1)   # not back to 09:31
    ag.stop()
    (tmp_path / "junk.db").write_bytes(b"not a database" * 100)
    for bad, reason in (("junk.db", "not a simulator state file"), ("", "cannot open")):
        with pytest.raises(SystemExit, match=reason):
            build_agent(build_parser("kavrel-qmt-sim", False).parse_args(
                ["--state", str(tmp_path / bad)]))


@pytest.mark.parametrize("op", ["query_orders", "query_trades"])
@pytest.mark.parametrize("params", [[], "x", 5])
def test_queries_refuse_malformed_params(sim_agent, redis_client, op, params):
    redis_client.rpush(PREFIX + ":req", json.dumps({"id": "q1", "op": op, "params": params}))
    reply = json.loads(redis_client.brpop([PREFIX + ":res:q1"], timeout=5)[1])
    assert reply["ok"] is False and "params must be a JSON object" in reply["error"]
    assert ok(redis_client, op, {"unknown": [1, {}]}) == []


def test_a_large_sell_pays_fees_and_tax_on_the_whole_and_keeps_the_rest_frozen():
    sim_clock = FixedClock(datetime(2024, 2, 29, 10, 0))
    backend = SimBackend(clock=sim_clock, cash=10 ** 9)
    fills = []
    backend.publish = lambda kind, data: fills.append(data) if data["status"] == "trade" else 0
    buy = {"code": CODE, "direction": "BUY", "order_type": "MARKET", "volume": 200_000}
    placed = backend.op_place_order(buy)
    while backend.op_query_orders({})[0]["status"] != "filled":
        sim_clock.advance(seconds=1)
    assert len({f["traded_price"] for f in fills}) > 1
    sim_clock.set(FRIDAY)
    cash0 = backend.op_query_asset({})["cash"]
    tick = backend.op_get_full_tick({"codes": [CODE]})[CODE]
    shown = sum(tick["bidVol"][:3]) * 100
    fills.clear()
    sold = backend.op_place_order({"code": CODE, "direction": "SELL", "order_type": "LIMIT",
                                   "price": tick["bidPrice"][2], "volume": shown + 1000})
    assert sold["traded_volume"] == shown and len(fills) == 3
    pos = backend.op_query_positions({})[0]
    assert (pos["volume"], pos["frozen_volume"], pos["can_use_volume"]) == (
        200_000 - shown, 1000, 200_000 - shown - 1000)
    amount = sum(round(f["traded_volume"] * f["traded_price"], 2) for f in fills)
    fee = max(5.0, round(amount * 0.0003, 2)) + round(amount * 0.0005, 2)
    assert backend.op_query_asset({})["cash"] == pytest.approx(cash0 + amount - fee, abs=0.02)
    backend.op_cancel_order({"order_id": sold["order_id"]})
    assert backend.op_query_positions({})[0]["can_use_volume"] == 200_000 - shown
    assert placed["status"] == "partly_filled"


@pytest.mark.parametrize("error, plain", [("ERR unknown command 'EVALSHA'", True),
                                          ("OOM command not allowed", False)])
def test_a_redis_refusing_the_log_script(sim_agent, redis_client, monkeypatch, error, plain):
    def refuse(**kw):
        raise redis.ResponseError(error)

    ps = redis_client.pubsub(ignore_subscribe_messages=True)
    ps.subscribe(PREFIX + ":events")
    monkeypatch.setattr(sim_agent, "_publish_script", refuse)
    assert sim_agent.publish("status", {"n": 1}) is plain
    deadline, m = time.monotonic() + 1, None
    while m is None and time.monotonic() < deadline:
        m = ps.get_message(timeout=0.1)
    ps.close()
    if plain:                                 # an old server: unnumbered, as before the log
        assert m is not None and "seq" not in json.loads(m["data"])
    else:                                     # kept until the server takes scripts again
        assert m is None and sim_agent.pending_events == 1
        monkeypatch.undo()
        assert wait_for(lambda: sim_agent.pending_events == 0)
        assert redis_client.xlen(PREFIX + ":events:log") == 1
