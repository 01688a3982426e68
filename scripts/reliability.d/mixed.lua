-- wrk script for the long mixed run: cycles through the site's paths, those
-- that answer 200 and those that answer 301 or 404 (and 500 while the
-- database is away), and stops each thread after its share of answers.
--
-- Environment: QB_ANSWERS_PER_THREAD (default 25000); QB_DONE_DIR, where
-- each thread leaves a file once it has its share, so the caller can end
-- wrk early. done() prints "status CODE COUNT" lines and "answers N".
local paths = {
  "/", "/42/its-slug", "/42/wrong-slug", "/999999/no-such-article", "/nope",
  "//42/its-slug", "/a/../42/its-slug", "/0042/its-slug", "/99999999999999999999/x",
  "/42/its-slug?utm=1", "/42/a%20b",
}
local quota = tonumber(os.getenv("QB_ANSWERS_PER_THREAD") or "25000")
local done_dir = os.getenv("QB_DONE_DIR")
local threads = {}
local counter, answers = 0, 0
statuses = {}
samples = {}
id = 0

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function request()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1])
end

function response(status, headers, body)
  answers = answers + 1
  statuses[status] = (statuses[status] or 0) + 1
  if status >= 500 and not samples[status] then samples[status] = body:sub(1, 160) end
  if answers == quota then
    if done_dir then
      local f = io.open(done_dir .. "/thread-" .. id, "w")
      if f then f:close() end
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for code, n in pairs(t:get("statuses")) do total[code] = (total[code] or 0) + n end
  end
  for code, n in pairs(total) do io.write(string.format("status %d %d\n", code, n)) end
  for _, t in ipairs(threads) do
    for code, body in pairs(t:get("samples")) do
      io.write(string.format("sample %d %q\n", code, body))
    end
  end
  io.write(string.format("answers %d\n", summary.requests))
  io.write(string.format("errors connect %d read %d write %d status %d timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.status, summary.errors.timeout))
end
