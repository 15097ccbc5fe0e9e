-- Wireshark and tshark (4.0 and later) dissector for the Ombrel UDP frames:
-- commands "$" letter command "#" two hex digits CR NUL, and replies letter
-- payload "#" two hex digits (CR) (NUL).
--
-- Load it by hand with: wireshark -X lua_script:ombrel.lua
--                  or: tshark -X lua_script:ombrel.lua -r capture.pcap
-- or copy it to the personal Lua plugin folder (tshark -G folders).
-- Loaded twice (the installed plugin and a copy, say), the first one loaded
-- decodes and the others step aside, saying which one is in use.
--
-- Replies are paired with commands as the console and ombrel-send pair
-- them; read a capture with two passes (tshark -2) to see the links from
-- commands to their replies as well.

local this_file = debug.getinfo(1, "S").source:gsub("^@", "")
-- Dissector.get gives nil for a name not registered (Wireshark 4.0) or
-- raises an error (older ones): either way, not loaded yet.
local found, loaded = pcall(Dissector.get, "ombrel")
if found and loaded then
  io.stderr:write("ombrel.lua: the Ombrel dissector is loaded already, from "
                  .. tostring(package.loaded["ombrel dissector"] or "another copy") .. "; " .. this_file
                  .. " is not used\n")
  return
end
package.loaded["ombrel dissector"] = this_file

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
  retransmission_of = ProtoField.framenum("ombrel.retransmission_of", "Retransmission of"),
  duplicate_of = ProtoField.framenum("ombrel.duplicate_of", "Copy of the reply in"),
  time = ProtoField.relative_time("ombrel.time", "Time since request"),
}
ombrel.fields = f

-- Expert infos: name, abbreviation, default text, group, severity.
local expert_infos = {
  { "bad_checksum", "ombrel.checksum.bad.expert", "Bad checksum", "CHECKSUM", "ERROR" },
  { "lower_case", "ombrel.checksum.lower_case",
    "Checksum digits in lower case: the console reads them as 0", "PROTOCOL", "WARN" },
  { "unmatched", "ombrel.reply.unmatched", "Reply letter matches no command seen in the capture",
    "SEQUENCE", "WARN" },
  { "letter_mismatch", "ombrel.reply.letter_mismatch", "Reply letter does not match the request's",
    "SEQUENCE", "WARN" },
  { "likely_duplicate", "ombrel.reply.likely_duplicate",
    "Same bytes as an earlier reply: likely a duplicate", "SEQUENCE", "NOTE" },
  { "duplicate", "ombrel.reply.duplicate", "Duplicate reply", "SEQUENCE", "WARN" },
  { "retransmission", "ombrel.retransmission", "Retransmission", "SEQUENCE", "NOTE" },
}
local e, registered_experts = {}, {}
local unpack = table.unpack or unpack
for _, info in ipairs(expert_infos) do
  local name, abbreviation, text, group, severity = unpack(info)
  e[name] = ProtoExpert.new(abbreviation, text, expert.group[group], expert.severity[severity])
  registered_experts[#registered_experts + 1] = e[name]
end
ombrel.experts = registered_experts

ombrel.prefs.rport = Pref.uint("Command port (RPORT)", 5000, "UDP port devices read commands on")
ombrel.prefs.wport = Pref.uint("Reply port (WPORT)", 5001, "UDP port devices write replies to")

-- Complement of the 8-bit sum of the letter and the text, as both sides compute it.
local function frame_checksum(letter, text)
  local sum = letter:byte() or 0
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

local function carried_checksum(digits)
  local carried = 0
  if #digits >= 1 then carried = 16 * hex_value(digits:sub(1, 1)) end
  if #digits >= 2 then carried = carried + hex_value(digits:sub(2, 2)) end
  return carried
end

local function is_hex(c) return c:match("^[0-9A-Fa-f]$") ~= nil end

-- Device bytes in the form the console shows them at a terminal: C0
-- controls, DEL, C1 controls (raw or as UTF-8 code points) and bytes that
-- are not valid UTF-8 are escaped; printable ASCII and valid UTF-8 pass.
local hex_digits = "0123456789abcdef"
local named_escapes = { [9] = "\\t", [10] = "\\n", [13] = "\\r" }

local function byte_escape(b)
  if named_escapes[b] then return named_escapes[b] end
  local high, low = math.floor(b / 16) + 1, b % 16 + 1
  return "\\x" .. hex_digits:sub(high, high) .. hex_digits:sub(low, low)
end

-- Length and code point of the valid UTF-8 sequence at `i`, or nil:
-- overlong forms, surrogates and values past U+10FFFF are not valid.
local function utf8_sequence(bytes, i)
  local lead = bytes:byte(i)
  local length, value, minimum
  if lead >= 0xC2 and lead <= 0xDF then
    length, value, minimum = 2, lead - 0xC0, 0x80
  elseif lead >= 0xE0 and lead <= 0xEF then
    length, value, minimum = 3, lead - 0xE0, 0x800
  elseif lead >= 0xF0 and lead <= 0xF4 then
    length, value, minimum = 4, lead - 0xF0, 0x10000
  else
    return nil
  end
  if i + length - 1 > #bytes then return nil end
  for k = i + 1, i + length - 1 do
    local next_byte = bytes:byte(k)
    if next_byte < 0x80 or next_byte > 0xBF then return nil end
    value = value * 64 + (next_byte - 0x80)
  end
  if value < minimum or value > 0x10FFFF or (value >= 0xD800 and value <= 0xDFFF) then
    return nil
  end
  return length, value
end

local function visible_text(bytes)
  local out = {}
  local i = 1
  while i <= #bytes do
    local b = bytes:byte(i)
    local length, code_point
    if b >= 0x80 then length, code_point = utf8_sequence(bytes, i) end
    if b >= 0x20 and b < 0x7F then
      out[#out + 1] = string.char(b)
      i = i + 1
    elseif not length then
      out[#out + 1] = byte_escape(b)
      i = i + 1
    elseif code_point <= 0x9F then
      -- A C1 control spelled in UTF-8: terminals that decode UTF-8 obey it too.
      out[#out + 1] = "\\u00" .. byte_escape(code_point):sub(3)
      i = i + length
    else
      out[#out + 1] = bytes:sub(i, i + length - 1)
      i = i + length
    end
  end
  return table.concat(out)
end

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
    -- The whole datagram has the shape, for ports not configured for the protocol.
    if not text:sub(1, 1):match("^[a-z]$") or not hash or #digits ~= 2
        or not is_hex(digits:sub(1, 1)) or not is_hex(digits:sub(2, 2)) then
      return nil
    end
    local rest = text:sub(hash + 3)
    if rest ~= "" and rest ~= "\r" then return nil end
    if nul and nul ~= #bytes then return nil end
  end
  return { letter = text:sub(1, 1), text = payload, text_at = 1,
           digits_at = hash and hash or nil, digits = digits }
end

local function checksum_right(parsed)
  return carried_checksum(parsed.digits) == frame_checksum(parsed.letter, parsed.text)
end

-- Request and reply tracking. Each frame is judged once, on its first
-- dissection, in frame order; the verdict is kept by frame number so that
-- every later dissection (tshark's second pass, a redissection, a click in
-- Wireshark) shows the same thing whatever order frames are visited in.
--
-- A request is a command and its retransmissions (the same letter and
-- command again before any reply carrying that letter). Per console and
-- device, `latest` is the newest request and `by_letter` the newest under
-- each letter: a new command under a letter ends what an older one under
-- it was owed, as in the tools.
local judged = {}         -- frame number -> verdict, false when not ours
local conversations = {}  -- console address ">" device address -> its requests

function ombrel.init()
  judged, conversations = {}, {}
end

local function conversation(console, device)
  local key = tostring(console) .. ">" .. tostring(device)
  local found = conversations[key]
  if not found then
    found = { latest = nil, by_letter = {}, reply_bytes = {} }
    conversations[key] = found
  end
  return found
end

local function existing_conversation(console, device)
  return conversations[tostring(console) .. ">" .. tostring(device)]
end

local function track_command(pinfo, parsed)
  local conv = conversation(pinfo.src, pinfo.dst)
  local latest = conv.latest
  if latest and latest.letter == parsed.letter and latest.command == parsed.text
      and latest.replies == 0 then
    latest.frames = latest.frames + 1
    return { request = latest, retransmission_of = latest.first }
  end
  local request = { first = pinfo.number, time = pinfo.rel_ts, letter = parsed.letter,
                    command = parsed.text, frames = 1, replies = 0, device_port = pinfo.dst_port }
  conv.latest = request
  conv.by_letter[parsed.letter] = request
  return { request = request }
end

-- The tools' rule: the request under the reply's letter while it is still
-- owed a reply (each frame of it owes one); else the newest request, when
-- nothing has answered it, with the letters mismatched; else a duplicate of
-- the answered request under its letter.
local function track_reply(pinfo, parsed, bytes)
  local conv = existing_conversation(pinfo.dst, pinfo.src)
  if not conv then return {} end
  local verdict = {}
  local request = conv.by_letter[parsed.letter]
  local latest = conv.latest
  if request and request.replies < request.frames then
    request.replies = request.replies + 1
    request.reply = request.reply or pinfo.number
    verdict.request = request
  elseif latest and latest.replies == 0 and not latest.held then
    latest.held = pinfo.number
    verdict.request, verdict.mismatch, verdict.same_as = latest, true, conv.reply_bytes[bytes]
  elseif request then
    verdict.request, verdict.duplicate_of = request, request.reply
  end
  conv.reply_bytes[bytes] = conv.reply_bytes[bytes] or pinfo.number
  return verdict
end

-- Whether a reply on ports nobody configured belongs to the conversation of
-- a command: it comes back from the address and port the newest command
-- went to, while that command waits for its first reply, so the tools take
-- it whatever its letter (held, under another letter) or checksum.
local function answers_conversation(conv, pinfo)
  local latest = conv and conv.latest
  return latest ~= nil and latest.device_port == pinfo.src_port and latest.replies == 0
         and not latest.held
end

-- Whether the datagram is ours and what it is. On the configured ports what
-- goes to RPORT is a command and what goes to WPORT a reply; elsewhere only
-- a whole frame or reply with a right checksum, a reply under the letter of
-- a command already sent to its sender, or one in a waiting command's
-- conversation.
local function judge(bytes, pinfo)
  if pinfo.dst_port == ombrel.prefs.rport then
    local parsed = parse_command(bytes)
    if parsed then return { kind = "Command", parsed = parsed } end
  elseif pinfo.dst_port == ombrel.prefs.wport then
    local parsed = parse_reply(bytes, false)
    if parsed then return { kind = "Reply", parsed = parsed } end
  end
  local command = parse_command(bytes)
  if command and command.letter:match("^[a-z]$") and checksum_right(command) then
    return { kind = "Command", parsed = command }
  end
  local reply = parse_reply(bytes, true)
  if not reply then return false end
  local conv = existing_conversation(pinfo.dst, pinfo.src)
  if checksum_right(reply) or (conv and conv.by_letter[reply.letter])
      or answers_conversation(conv, pinfo) then
    return { kind = "Reply", parsed = reply }
  end
  return false
end

local function verdict_for(tvb, pinfo)
  local verdict = judged[pinfo.number]
  if verdict ~= nil then return verdict end
  local bytes = tvb:raw()
  verdict = judge(bytes, pinfo)
  if verdict then
    local track = verdict.kind == "Command" and track_command(pinfo, verdict.parsed)
                  or track_reply(pinfo, verdict.parsed, bytes)
    for key, value in pairs(track) do verdict[key] = value end
  end
  judged[pinfo.number] = verdict
  return verdict
end

-- The checksum as the tools judge it: a reply's with the letter of the
-- request it answers, its own letter only when it answers none.
local function add_checksum(tree, tvb, parsed, letter)
  local digits = parsed.digits
  local carried = carried_checksum(digits)
  local expected = frame_checksum(letter, parsed.text)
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

local function show_command(tree, verdict)
  local request = verdict.request
  local response = request.reply or request.held
  if response then tree:add(f.response_in, response):set_generated() end
  if verdict.retransmission_of then
    tree:add(f.retransmission_of, verdict.retransmission_of):set_generated()
        :add_proto_expert_info(e.retransmission,
                               "Retransmission of frame " .. verdict.retransmission_of)
  end
end

-- Times since the request's first frame: small numbers keep nanoseconds exact.
local function add_time_since(tree, pinfo, request)
  local delta = pinfo.rel_ts - request.time
  local nanoseconds = math.floor(delta * 1e9 + 0.5)
  tree:add(f.time, NSTime.new(math.floor(nanoseconds / 1e9), nanoseconds % 1000000000))
      :set_generated()
end

local function show_reply(tree, pinfo, verdict, letter_item)
  local request = verdict.request
  if not request then
    letter_item:add_proto_expert_info(e.unmatched)
    return
  end
  tree:add(f.request_in, request.first):set_generated()
  add_time_since(tree, pinfo, request)
  if verdict.mismatch then
    letter_item:add_proto_expert_info(e.letter_mismatch, "Reply letter "
        .. visible_text(verdict.parsed.letter) .. " does not match the request's letter "
        .. visible_text(request.letter))
    if verdict.same_as then
      tree:add(f.duplicate_of, verdict.same_as):set_generated()
          :add_proto_expert_info(e.likely_duplicate, "Same bytes as the reply in frame "
                                 .. verdict.same_as .. ": likely a duplicate")
    end
  elseif verdict.duplicate_of then
    tree:add(f.duplicate_of, verdict.duplicate_of):set_generated()
        :add_proto_expert_info(e.duplicate, "Duplicate reply: the first reply is frame "
                               .. verdict.duplicate_of)
  end
end

local function dissect(tvb, pinfo, root, verdict)
  local kind, parsed = verdict.kind, verdict.parsed
  pinfo.cols.protocol = "OMBREL"
  local tree = root:add(ombrel, tvb())
  tree:add(f.kind, kind):set_generated()
  local letter_item = tree:add(f.letter, tvb(parsed.text_at - 1, 1))
  local text_field = kind == "Command" and f.command or f.payload
  tree:add_packet_field(text_field, tvb(parsed.text_at, #parsed.text), ENC_UTF_8)
  local letter = verdict.request and verdict.request.letter or parsed.letter
  add_checksum(tree, tvb, parsed, letter)
  if kind == "Command" then
    show_command(tree, verdict)
  else
    show_reply(tree, pinfo, verdict, letter_item)
  end
  pinfo.cols.info = kind .. " " .. visible_text(parsed.letter) .. " " .. visible_text(parsed.text)
  return tvb:len()
end

function ombrel.dissector(tvb, pinfo, root)
  local verdict = verdict_for(tvb, pinfo)
  if not verdict then return 0 end
  return dissect(tvb, pinfo, root, verdict)
end

-- Datagrams on ports the dissector was not told about.
local function heuristic(tvb, pinfo, root)
  local verdict = verdict_for(tvb, pinfo)
  if not verdict then return false end
  dissect(tvb, pinfo, root, verdict)
  return true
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
