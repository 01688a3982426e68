-- wrk script: counts the requests that go out inside a window of the run, on
-- the system's monotonic clock (the one Python's time.monotonic reads).
-- wrk itself counts what completed before it stopped and drops the requests
-- then in flight, which takes about half a request per connection off a short
-- run. Each connection sends its next request as soon as the last answer is
-- in, so inside a window well clear of both ends the requests sent come at the
-- rate the answers do.
--
-- It counts requests rather than answers on purpose: a script that takes each
-- answer (response()) makes wrk gather every body into a buffer and copy it
-- into Lua, which for a page of megabytes costs the client as much as reading
-- it (about 6 ms a 7.8 MB page) and so lowers the very rate being measured.
-- Arguments: the window's start and end, in seconds of that clock.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } window_timespec;
int clock_gettime(int clock, window_timespec *tp);
]]
local CLOCK_MONOTONIC = 1
local ts = ffi.new("window_timespec")

local function now()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  from, to = tonumber(args[1]), tonumber(args[2])
  inside = 0
  -- The request wrk would send without a script: its method, path and headers.
  prepared = wrk.format()
end

function request()
  local t = now()
  if t >= from and t < to then
    inside = inside + 1
  end
  return prepared
end

function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do
    n = n + thread:get("inside")
  end
  io.write(string.format("Requests in the window: %d\n", n))
end
