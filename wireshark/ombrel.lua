-- Wireshark and tshark (4.0 and later) dissector for the Ombrel UDP frames:
-- commands "$" letter command "#" two hex digits CR NUL, and replies letter
-- payload "#" two hex digits (CR) (NUL).
--
-- Load it by hand with: wireshark -X lua_script:ombrel.lua
--                  or: tshark -X lua_script:ombrel.lua -r capture.pcap
-- or copy it to the personal Lua plugin folder (tshark -G folders).

local ombrel = Proto("ombrel", "Ombrel UDP command protocol")

local checksum_states = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

local f = {
  kind = ProtoField.string("ombrel.kind", "Kind"),
  letter = ProtoField.string("ombrel.letter", "Sequence letter"),
  command = ProtoField.string("ombrel.command", "Command"),
  payload = ProtoField.string("ombrel.payload", "Payload"),
  checksum = ProtoField.uint8("ombrel.checksum", "Checksum", base.HEX),
  checksum_expected = ProtoField.uint8("ombrel.checksum.expected", "Expected checksum", base.HEX),
  checksum_status = ProtoField.uint8("ombrel.checksum.status", "Checksum status", base.DEC,
                                     checksum_states),
  response_in = ProtoField.framenum("ombrel.response_in", "Response in", base.NONE,
                                    frametype.RESPONSE),
  request_in = ProtoField.framenum("ombrel.request_in", "Request in", base.NONE,
                                   frametype.REQUEST),
  time = ProtoField.relative_time("ombrel.time", "Time since request"),
}
ombrel.fields = f

local e = {
  bad_checksum = ProtoExpert.new("ombrel.checksum.bad.expert", "Bad checksum",
                                 expert.group.CHECKSUM, expert.severity.ERROR),
  lower_case = ProtoExpert.new("ombrel.checksum.lower_case",
                               "Checksum digits in lower case: the console reads them as 0",
                               expert.group.PROTOCOL, expert.severity.WARN),
  unmatched = ProtoExpert.new("ombrel.reply.unmatched",
                              "Reply letter matches no command seen in the capture",
                              expert.group.SEQUENCE, expert.severity.WARN),
}
ombrel.experts = { e.bad_checksum, e.lower_case, e.unmatched }

ombrel.prefs.rport = Pref.uint("Command port (RPORT)", 5000, "UDP port devices read commands on")
ombrel.prefs.wport = Pref.uint("Reply port (WPORT)", 5001, "UDP port devices write replies to")

-- Complement of the 8-bit sum of the letter and the text, as both sides compute it.
local function frame_checksum(letter, text)
  local sum = letter:byte()
  for i = 1, #text do sum = sum + text:byte(i) end
  return 255 - (sum % 256)
end

-- Upper-case hexadecimal digits only; anything else counts as 0, as the console reads it.
local function hex_value(c)
  local b = c:byte()
  if b >= 48 and b <= 57 then return b - 48 end
  if b >= 65 and b <= 70 then return b - 55 end
  return 0
end

local function is_hex(c) return c:match("^[0-9A-Fa-f]$") ~= nil end

-- A command frame: "$" letter command "#" HH CR NUL; the tail is fixed,
-- so the command is everything before it.
local function parse_command(bytes)
  local n = #bytes
  if n < 7 or bytes:sub(1, 1) ~= "$" or bytes:sub(n, n) ~= "\0" or bytes:sub(n - 1, n - 1) ~= "\r"
      or bytes:sub(n - 4, n - 4) ~= "#" then
    return nil
  end
  local command = bytes:sub(3, n - 5)
  if command:find("\0", 1, true) then return nil end
  return { letter = bytes:sub(2, 2), text = command, text_at = 2, digits_at = n - 4,
           digits = bytes:sub(n - 3, n - 2) }
end

-- A reply: letter, payload up to the first "#", two digits, then at most a
-- CR and a NUL; the text ends at its first NUL.
local function parse_reply(bytes, strict)
  local text = bytes
  local nul = bytes:find("\0", 1, true)
  if nul then text = bytes:sub(1, nul - 1) end
  if #text < 1 then return nil end
  local hash = text:find("#", 2, true)
  local payload = hash and text:sub(2, hash - 1) or text:sub(2)
  local digits = hash and text:sub(hash + 1, hash + 2) or ""
  if strict then
    -- The shape alone, for datagrams on ports not configured for the protocol.
    if not text:sub(1, 1):match("^[a-z]$") or not hash or #digits ~= 2
        or not is_hex(digits:sub(1, 1)) or not is_hex(digits:sub(2, 2)) then
      return nil
    end
    local rest = text:sub(hash + 3)
    if rest ~= "" and rest ~= "\r" then return nil end
  end
  return { letter = text:sub(1, 1), text = payload, text_at = 1,
           digits_at = hash and hash or nil, digits = digits }
end

-- Request and reply tracking, filled on the first pass: the commands sent
-- to each device under each letter, and which frames answer which.
local commands = {}   -- device address .. letter -> { frame, time } of the latest command
local answers = {}    -- reply frame -> { frame, time } of its command
local answered_by = {} -- command frame -> first reply frame

function ombrel.init()
  commands, answers, answered_by = {}, {}, {}
end

local function add_checksum(tree, tvb, parsed)
  local digits = parsed.digits
  local carried = 0
  if #digits >= 1 then carried = 16 * hex_value(digits:sub(1, 1)) end
  if #digits >= 2 then carried = carried + hex_value(digits:sub(2, 2)) end
  local expected = frame_checksum(parsed.letter, parsed.text)
  local good = carried == expected
  if parsed.digits_at then
    local item = tree:add(f.checksum, tvb(parsed.digits_at, math.min(2, #digits)), carried)
    if digits:match("[a-f]") then item:add_proto_expert_info(e.lower_case) end
    if not good then item:add_proto_expert_info(e.bad_checksum) end
  else
    local item = tree:add(f.checksum, carried):set_generated()
    item:add_proto_expert_info(e.bad_checksum, "Bad checksum: the reply carries none")
  end
  tree:add(f.checksum_expected, expected):set_generated()
  tree:add(f.checksum_status, good and 1 or 0):set_generated()
end

local function track_command(pinfo, tree, parsed)
  local key = tostring(pinfo.dst) .. "/" .. parsed.letter
  if not pinfo.visited then commands[key] = { frame = pinfo.number, time = pinfo.rel_ts } end
  local reply = answered_by[pinfo.number]
  if reply then tree:add(f.response_in, reply):set_generated() end
end

local function track_reply(pinfo, tree, parsed, letter_item)
  if not pinfo.visited then
    local command = commands[tostring(pinfo.src) .. "/" .. parsed.letter]
    if command then
      answers[pinfo.number] = command
      if not answered_by[command.frame] then answered_by[command.frame] = pinfo.number end
    end
  end
  local command = answers[pinfo.number]
  if not command then
    letter_item:add_proto_expert_info(e.unmatched)
    return
  end
  tree:add(f.request_in, command.frame):set_generated()
  -- Times since the first frame: small numbers keep nanoseconds exact.
  local delta = pinfo.rel_ts - command.time
  local nanoseconds = math.floor(delta * 1e9 + 0.5)
  tree:add(f.time, NSTime.new(math.floor(nanoseconds / 1e9), nanoseconds % 1000000000)):set_generated()
end

local function dissect(tvb, pinfo, root, kind, parsed)
  pinfo.cols.protocol = "OMBREL"
  local tree = root:add(ombrel, tvb())
  tree:add(f.kind, kind):set_generated()
  local letter_item = tree:add(f.letter, tvb(parsed.text_at - 1, 1))
  local text_field = kind == "Command" and f.command or f.payload
  tree:add(text_field, tvb(parsed.text_at, #parsed.text))
  add_checksum(tree, tvb, parsed)
  if kind == "Command" then
    track_command(pinfo, tree, parsed)
  else
    track_reply(pinfo, tree, parsed, letter_item)
  end
  pinfo.cols.info = kind .. " " .. parsed.letter .. " " .. parsed.text
  return tvb:len()
end

-- On the configured ports: what goes to RPORT is a command, what goes to
-- WPORT a reply; otherwise the shape decides.
function ombrel.dissector(tvb, pinfo, root)
  local bytes = tvb:raw()
  if pinfo.dst_port == ombrel.prefs.rport then
    local parsed = parse_command(bytes)
    if parsed then return dissect(tvb, pinfo, root, "Command", parsed) end
  elseif pinfo.dst_port == ombrel.prefs.wport then
    local parsed = parse_reply(bytes, false)
    if parsed then return dissect(tvb, pinfo, root, "Reply", parsed) end
  end
  local command = parse_command(bytes)
  if command then return dissect(tvb, pinfo, root, "Command", command) end
  local reply = parse_reply(bytes, true)
  if reply then return dissect(tvb, pinfo, root, "Reply", reply) end
  return 0
end

-- Any UDP datagram with the shape of a command or a reply.
local function heuristic(tvb, pinfo, root)
  local bytes = tvb:raw()
  local command = parse_command(bytes)
  if command then
    dissect(tvb, pinfo, root, "Command", command)
    return true
  end
  local reply = parse_reply(bytes, true)
  if reply then
    dissect(tvb, pinfo, root, "Reply", reply)
    return true
  end
  return false
end

local registered = {}
local function register_ports()
  local udp = DissectorTable.get("udp.port")
  for _, port in ipairs(registered) do udp:remove(port, ombrel) end
  registered = { ombrel.prefs.rport, ombrel.prefs.wport }
  for _, port in ipairs(registered) do udp:add(port, ombrel) end
end

function ombrel.prefs_changed() register_ports() end

register_ports()
ombrel:register_heuristic("udp", heuristic)
