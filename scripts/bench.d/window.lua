-- wrk script: counts the responses that complete inside a window of the run,
-- on the system's monotonic clock (the one Python's time.monotonic reads).
-- wrk itself counts what completed before it stopped and drops the requests
-- then in flight, which takes about half a request per connection off a short
-- run; inside a window well clear of both ends nothing is dropped.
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
end

function response(status, headers, body)
  local t = now()
  if t >= from and t < to then
    inside = inside + 1
  end
end

function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do
    n = n + thread:get("inside")
  end
  io.write(string.format("Responses in the window: %d\n", n))
end
