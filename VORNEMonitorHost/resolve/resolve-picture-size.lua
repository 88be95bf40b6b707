-- Reports DaVinci Resolve's timeline picture size to VORNE Monitor.
--
-- Run by Resolve's scripting tool: fuscript -l lua resolve-picture-size.lua
-- Output, one line each, flushed at once:
--   VORNE_FORMAT <width> <height>   when the size becomes known or changes
--   VORNE_TICK                      on every poll, so the host knows the script is alive
-- With VORNE_PICTURE_WATCH=1 it keeps polling until it is ended; otherwise it prints the
-- size once (exit status 0) or nothing when no timeline is open (exit status 1).
-- VORNE_PICTURE_POLL_SECONDS overrides the poll interval (0.5 s).

local pollSeconds = tonumber(os.getenv("VORNE_PICTURE_POLL_SECONDS") or "") or 0.5
if pollSeconds <= 0 or pollSeconds > 1 then pollSeconds = 0.5 end

local function emit(line)
  io.stdout:write(line, "\n")
  io.stdout:flush()
end

local function connect()
  if type(Resolve) == "function" then
    local ok, app = pcall(Resolve)
    if ok and app then return app end
  end
  if type(bmd) == "table" and type(bmd.scriptapp) == "function" then
    local ok, app = pcall(bmd.scriptapp, "Resolve")
    if ok and app then return app end
  end
  return nil
end

-- A picture dimension the host accepts, from the number or text a setting holds.
local function dimension(value)
  local number = tonumber(value)
  if not number or number ~= math.floor(number) or number < 16 or number > 32768 then
    return nil
  end
  return math.floor(number)
end

-- Whether the object has picture settings at all, and the size they give when valid.
local function settingsOf(object)
  if not object then return false end
  local width = object:GetSetting("timelineResolutionWidth")
  local height = object:GetSetting("timelineResolutionHeight")
  if width == nil or width == "" or height == nil or height == "" then return false end
  return true, dimension(width), dimension(height)
end

-- The current timeline's size, falling back to the project's when there is no timeline
-- (or it has no settings); nothing without a project. Resolve may quit or close the
-- project at any moment, so every call may fail.
local resolve = nil
local function currentSize()
  resolve = resolve or connect()
  if not resolve then return nil end
  local ok, width, height = pcall(function()
    local manager = resolve:GetProjectManager()
    local project = manager and manager:GetCurrentProject()
    if not project then return nil end
    local present, w, h = settingsOf(project:GetCurrentTimeline())
    if not present then present, w, h = settingsOf(project) end
    if w and h then return w, h end
    return nil
  end)
  if not ok then
    resolve = nil  -- reconnect on the next poll
    return nil
  end
  return width, height
end

local function sleep(seconds)
  if type(bmd) == "table" and type(bmd.wait) == "function" then
    bmd.wait(seconds)
  else
    os.execute(string.format("sleep %.3f", seconds))
  end
end

if os.getenv("VORNE_PICTURE_WATCH") ~= "1" then
  local width, height = currentSize()
  if not width then os.exit(1) end
  emit(string.format("VORNE_FORMAT %d %d", width, height))
  os.exit(0)
end

local lastWidth, lastHeight = nil, nil
while true do
  local width, height = currentSize()
  if width and (width ~= lastWidth or height ~= lastHeight) then
    emit(string.format("VORNE_FORMAT %d %d", width, height))
  end
  -- Forget the size while it is unknown so it is announced again when it returns.
  lastWidth, lastHeight = width, height
  emit("VORNE_TICK")
  sleep(pollSeconds)
end
