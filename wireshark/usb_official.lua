-- Wireshark dissector for the USB imaging device (vendor ID 833c), as
-- usb_official drives it: the command frames on endpoint 0x03, the replies
-- on 0x82, the frame headers and frame bodies on 0x81.
--
-- Load it with `wireshark -X lua_script:usb_official.lua` (or `tshark`), or
-- put it in the personal Lua plugins folder, ~/.local/lib/wireshark/plugins/.
-- Display filter: `qx`; fields `qx.cmd.*`, `qx.reply.*`, `qx.hdr.*`,
-- `qx.body.*`; what does not fit is expert info (`qx.expert.*`; the filter
-- `qx.expert` keeps the records with any).
--
-- It sits in front of the USB dissector of usbmon captures (link types 220
-- and 189), lets it decode each record, then reads the record's usbmon
-- header itself: every record counts, the submissions of IN transfers
-- too, which carry no data and so never reach a dissector below USB, yet
-- their length is what tells a header read (64 bytes) from a body read
-- (40,000 bytes, or the pieces of a split read). The conversation is
-- followed on the first pass, in the order of the capture, per device (bus
-- and address): which command a reply read follows, how many header reads
-- a search has made, which pieces make one body read. Every record keeps
-- what that pass found, so a later look at it (Wireshark's, tshark -2's)
-- shows the same; links to later records (a command's reply, the body
-- read after a header) show from the second look on.
--
-- A device is taken for the imaging device when the capture shows its
-- device descriptor with vendor ID 833c, or, without one (captures that
-- start after the enumeration, such as the emulator's), from the first
-- command frame whose word is one of the device's (upper bytes 6B B6 B6).
-- The preference "Any device" decodes the three endpoints of every device.

local qx = Proto("qx", "USB imaging device (vendor 833c)")

-- What the device and the tool fix.
local VENDOR_ID = 0x833C
local EP_CMD, EP_REPLY, EP_FRAME = 0x03, 0x82, 0x81
local HEADER_READ = 64       -- bytes asked for by one header read
local HEADER_LEN = 28        -- bytes of a frame header
local HEADER_READS_MAX = 20  -- header reads in one search, at most
local BODY_READ = 40000      -- bytes asked for by one body read
local BODY_LEN = 38428       -- bytes of a frame body
local MAGIC = "\x1b\xb1\xb1\x1b"

-- The command words, the lowest byte first on the wire, in the order the
-- tool sends them: the start-up sequence, then the closing command.
local COMMANDS = {
    { word = 0x6BB6B66B, name = "start-up 1", len = 4 },
    { word = 0x6BB6B66C, name = "start-up 2", len = 4 },
    { word = 0x6BB6B66F, name = "start-up 3", len = 4 },
    { word = 0x6BB6B672, name = "start-up 4", len = 8 },
    { word = 0x6BB6B673, name = "start-up 5", len = 4 },
    { word = 0x6BB6B674, name = "closing", len = 4 },
}
local COMMAND_BY_WORD = {}
for i, c in ipairs(COMMANDS) do
    c.place = i
    COMMAND_BY_WORD[c.word] = c
end

-- usbmon URB types and the completion statuses worth a word.
local URB_SUBMIT, URB_COMPLETE, URB_ERROR = 83, 67, 69
local STATUS_NAMES = {
    [-2] = "-ENOENT: cancelled (libusb's timeout)",
    [-32] = "-EPIPE: stall",
    [-71] = "-EPROTO: protocol error",
    [-75] = "-EOVERFLOW: babble",
    [-104] = "-ECONNRESET: unlinked",
    [-108] = "-ESHUTDOWN: device gone",
    [-121] = "-EREMOTEIO: short",
}
local function status_text(status)
    return STATUS_NAMES[status] or string.format("status %d", status)
end

local F = {
    kind = ProtoField.string("qx.kind", "Record"),
    command_in = ProtoField.framenum("qx.command_in", "Command in", base.NONE, frametype.REQUEST),

    cmd_word = ProtoField.uint32("qx.cmd.word", "Command word", base.HEX),
    cmd_name = ProtoField.string("qx.cmd.name", "Command"),
    cmd_arg = ProtoField.uint32("qx.cmd.arg", "Argument", base.HEX_DEC),
    cmd_len = ProtoField.uint32("qx.cmd.len", "Frame length", base.DEC),
    cmd_taken = ProtoField.bool("qx.cmd.taken", "Taken by the device"),
    cmd_reply_in = ProtoField.framenum("qx.cmd.reply_in", "Reply in", base.NONE, frametype.RESPONSE),

    read_len = ProtoField.uint32("qx.read.len", "Bytes asked for", base.DEC),

    reply_word = ProtoField.uint32("qx.reply.word", "Reply word", base.HEX),
    reply_len = ProtoField.uint32("qx.reply.len", "Bytes received", base.DEC),
    reply_answers = ProtoField.uint32("qx.reply.answers", "Answers command word", base.HEX),
    reply_answers_name = ProtoField.string("qx.reply.answers_name", "Answers"),

    hdr_search = ProtoField.uint32("qx.hdr.search", "Header read of its search", base.DEC),
    hdr_len = ProtoField.uint32("qx.hdr.len", "Bytes received", base.DEC),
    hdr_found = ProtoField.bool("qx.hdr.found", "Frame header found"),
    hdr_magic = ProtoField.bytes("qx.hdr.magic", "Magic"),
    hdr_cnt = ProtoField.uint32("qx.hdr.cnt", "Counter (cnt)", base.DEC),
    hdr_word8 = ProtoField.uint32("qx.hdr.word8", "Bytes 8-11 (not interpreted)", base.HEX_DEC),
    hdr_type = ProtoField.uint8("qx.hdr.type", "Type", base.DEC),
    hdr_rest = ProtoField.bytes("qx.hdr.rest", "Bytes 13-27 (not interpreted)"),
    hdr_dropped = ProtoField.uint32("qx.hdr.dropped", "Bytes after the header (dropped)", base.DEC),
    hdr_body_in = ProtoField.framenum("qx.hdr.body_in", "Body read in", base.NONE, frametype.RESPONSE),

    body_received = ProtoField.uint32("qx.body.received", "Bytes received in this transfer", base.DEC),
    body_piece = ProtoField.uint32("qx.body.piece", "Piece of a split read", base.DEC),
    body_pieces = ProtoField.uint32("qx.body.pieces", "Pieces of the read", base.DEC),
    body_asked = ProtoField.uint32("qx.body.asked", "Bytes asked for by the body read", base.DEC),
    body_total = ProtoField.uint32("qx.body.total", "Body length", base.DEC),
    body_short = ProtoField.bool("qx.body.short", "Cut short"),
    body_header_in = ProtoField.framenum("qx.body.header_in", "Frame header in", base.NONE, frametype.REQUEST),
    -- How many expert infos the record has, on records with any: the
    -- filter `qx.expert` keeps every record that does not fit.
    expert = ProtoField.uint32("qx.expert", "Expert infos", base.DEC),
}
qx.fields = {
    F.kind, F.command_in,
    F.cmd_word, F.cmd_name, F.cmd_arg, F.cmd_len, F.cmd_taken, F.cmd_reply_in,
    F.read_len,
    F.reply_word, F.reply_len, F.reply_answers, F.reply_answers_name,
    F.hdr_search, F.hdr_len, F.hdr_found, F.hdr_magic, F.hdr_cnt, F.hdr_word8, F.hdr_type, F.hdr_rest,
    F.hdr_dropped, F.hdr_body_in,
    F.body_received, F.body_piece, F.body_pieces, F.body_asked, F.body_total, F.body_short, F.body_header_in,
    F.expert,
}

local E = {
    no_command = ProtoExpert.new("qx.expert.no_command", "Reply answers no command",
        expert.group.SEQUENCE, expert.severity.WARN),
    no_magic = ProtoExpert.new("qx.expert.no_magic", "Header read without the magic",
        expert.group.PROTOCOL, expert.severity.WARN),
    header_short = ProtoExpert.new("qx.expert.header_short", "Magic, but shorter than a frame header",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_header = ProtoExpert.new("qx.expert.no_header", "Body read without a frame header before it",
        expert.group.SEQUENCE, expert.severity.WARN),
    body_short = ProtoExpert.new("qx.expert.body_short", "Body cut short",
        expert.group.PROTOCOL, expert.severity.WARN),
    dropped = ProtoExpert.new("qx.expert.dropped", "Bytes the tool does not keep",
        expert.group.PROTOCOL, expert.severity.NOTE),
    unknown_word = ProtoExpert.new("qx.expert.unknown_word", "Unknown command word",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_length = ProtoExpert.new("qx.expert.bad_length", "Command frame of the wrong length",
        expert.group.MALFORMED, expert.severity.WARN),
    out_of_order = ProtoExpert.new("qx.expert.out_of_order", "Command out of its place",
        expert.group.SEQUENCE, expert.severity.WARN),
    not_taken = ProtoExpert.new("qx.expert.not_taken", "Command frame not taken",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    no_reply = ProtoExpert.new("qx.expert.no_reply", "Reply read without a reply",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    failed = ProtoExpert.new("qx.expert.failed", "Transfer failed",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    search_long = ProtoExpert.new("qx.expert.search_long", "More header reads than one search makes",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
qx.experts = {
    E.no_command, E.no_magic, E.header_short, E.no_header, E.body_short, E.dropped, E.unknown_word,
    E.bad_length, E.out_of_order, E.not_taken, E.no_reply, E.failed, E.search_long,
}

qx.prefs.any_device = Pref.bool("Any device", false,
    "Decode endpoints 0x03, 0x82 and 0x81 of every device, not only of the imaging device")

-- State of the first pass, reset for every capture.
local devices   -- "bus:address" -> the conversation with that device
local records   -- frame number -> what the first pass found in it

function qx.init()
    devices = {}
    records = {}
end

local function device_state(key)
    local d = devices[key]
    if not d then
        d = {
            vendor = nil,     -- from its device descriptor, if the capture shows it
            ours = false,     -- recognised as the imaging device
            inflight = {},    -- URB id -> record of its submission
            pending = nil,    -- the command written last, its reply not yet read
            last_place = nil, -- place of the last command in the sequence
            search = 0,       -- header reads since the last body read
            header = nil,     -- record of the header found by this search
            body = nil,       -- the body read whose pieces are in flight
        }
        devices[key] = d
    end
    return d
end

-- A little-endian 32-bit value at 0-based offset i of the string `bytes`.
local function le32(bytes, i)
    local b0, b1, b2, b3 = bytes:byte(i + 1, i + 4)
    return (b0 or 0) + (b1 or 0) * 0x100 + (b2 or 0) * 0x10000 + (b3 or 0) * 0x1000000
end

-- First pass: one bulk record of the device, in capture order.
--
-- `urb_len` is the length of the submission, or what the completion moved;
-- `data` what the capture holds of it, the same bytes or fewer.
local function analyse(d, frame, id, urb_type, ep, status, urb_len, data)
    local submitted = nil
    if urb_type ~= URB_SUBMIT then
        submitted = d.inflight[id]
        d.inflight[id] = nil
    end
    local r = { frame = frame, submit = urb_type == URB_SUBMIT, status = status, urb_len = urb_len,
                len = urb_len, problems = {} }
    local function problem(e, text) r.problems[#r.problems + 1] = { e, text } end

    if ep == EP_CMD then
        r.kind = "command"
        if r.submit then
            if r.len < 4 then
                problem(E.bad_length, string.format("command frame of %d bytes: too short for a word", r.len))
                r.name = "(no word)"
            elseif #data < 4 then
                r.name = "(not captured)"
            else
                r.word = le32(data, 0)
                if r.len >= 8 and #data >= 8 then r.arg = le32(data, 4) end
                local c = COMMAND_BY_WORD[r.word]
                if c then
                    r.name = c.name
                    if r.len ~= c.len then
                        problem(E.bad_length, string.format("%s goes in a %d-byte frame, not %d bytes",
                            c.name, c.len, r.len))
                    end
                    local expected = d.last_place and COMMANDS[d.last_place % #COMMANDS + 1] or COMMANDS[1]
                    if c ~= expected and c.place ~= 1 then
                        problem(E.out_of_order, string.format("%s where %s was due", c.name, expected.name))
                    end
                    d.last_place = c.place
                else
                    r.name = "unknown"
                    problem(E.unknown_word, string.format("unknown command word 0x%08x", r.word))
                    if r.len ~= 4 and r.len ~= 8 then
                        problem(E.bad_length, string.format("command frame of %d bytes: the device takes 4 or 8",
                            r.len))
                    end
                    d.last_place = nil
                end
            end
            d.pending = r
            d.inflight[id] = r
        else
            r.cmd = submitted
            r.taken = status == 0
            if submitted then
                r.word, r.name, r.arg = submitted.word, submitted.name, submitted.arg
            end
            if not r.taken then
                problem(E.not_taken, "command frame not taken: " .. status_text(status))
                -- The tool reads no reply after a failed write.
                if submitted and d.pending == submitted then d.pending = nil end
            end
        end
    elseif ep == EP_REPLY then
        r.kind = "reply"
        if r.submit then
            -- The read of one exchange: it answers the command written last.
            r.cmd = d.pending
            d.pending = nil
            d.inflight[id] = r
        else
            r.cmd = submitted and submitted.cmd
            if r.len > 0 and #data > 0 then
                r.word = le32(data, 0)
                if r.cmd then
                    r.cmd.reply_in = frame
                else
                    problem(E.no_command, "reply answers no command: no command frame before its read")
                end
                if r.len < 4 then
                    problem(E.failed, string.format("reply of %d bytes: shorter than a reply word", r.len))
                end
                if status ~= 0 then
                    problem(E.failed, "reply read failed (" .. status_text(status) .. "): the tool takes no reply")
                end
            else
                problem(E.no_reply, "no reply: " .. (status ~= 0 and status_text(status) or "no data"))
            end
        end
    elseif ep == EP_FRAME then
        if r.submit then
            if urb_len == HEADER_READ then
                r.kind = "header"
                d.search = d.search + 1
                r.search = d.search
                if r.search > HEADER_READS_MAX then
                    problem(E.search_long, string.format("header read %d of one search: the tool stops at %d",
                        r.search, HEADER_READS_MAX))
                end
            else
                r.kind = "body"
                local b = d.body
                if not (b and b.inflight > 0 and b.asked + urb_len <= BODY_READ) then
                    -- A new body read; it ends the header search.
                    b = { pieces = 0, inflight = 0, asked = 0, received = 0, header = d.header,
                          searched = d.search }
                    d.body = b
                    d.search = 0
                    d.header = nil
                    if b.header then b.header.body_in = frame end
                end
                b.pieces = b.pieces + 1
                b.inflight = b.inflight + 1
                b.asked = b.asked + urb_len
                r.body = b
                r.piece = b.pieces
                if r.piece == 1 and not b.header then
                    if b.searched > 0 then
                        problem(E.no_header, string.format("body read after %d header reads that found no header",
                            b.searched))
                    else
                        problem(E.no_header, "body read with no header read before it")
                    end
                end
            end
            d.inflight[id] = r
        elseif not submitted then
            r.kind = "frame"
            problem(E.failed, "read on 0x81 whose submission the capture does not show")
        elseif submitted.kind == "header" then
            r.kind = "header"
            r.search = submitted.search
            r.found = r.len >= HEADER_LEN and #data >= HEADER_LEN and data:sub(1, 4) == MAGIC
            if r.found then
                d.header = r
                r.cnt = le32(data, 4)
                r.type = data:byte(13)
                if r.len > HEADER_LEN then
                    problem(E.dropped, string.format("bytes %d to %d of the read follow the header: dropped",
                        HEADER_LEN, r.len - 1))
                end
            elseif r.len == 0 then
                problem(E.failed, "header read without data: " .. (status ~= 0 and status_text(status) or "empty"))
            elseif data:sub(1, 4) == MAGIC then
                problem(E.header_short, string.format("magic, but %d bytes: a frame header has %d",
                    r.len, HEADER_LEN))
            else
                problem(E.no_magic, string.format("header read of %d bytes without the magic 1b b1 b1 1b", r.len))
            end
            if status ~= 0 and r.len > 0 then
                problem(E.failed, "header read failed: " .. status_text(status))
            end
        else
            r.kind = "body"
            local b = submitted.body
            r.body = b
            r.piece = submitted.piece
            b.received = b.received + r.len
            b.inflight = b.inflight - 1
            if status ~= 0 then
                problem(E.failed, "body read " .. (b.pieces > 1 and "piece " or "") .. "ended: " ..
                    status_text(status))
            end
            if b.inflight == 0 then
                -- The last piece of the read: the whole body is known.
                r.total = b.received
                r.short = b.received < BODY_LEN
                if r.short then
                    problem(E.body_short, string.format("body cut short: %d of %d bytes", b.received, BODY_LEN))
                elseif b.received > BODY_LEN then
                    problem(E.dropped, string.format("body of %d bytes: the %d after byte %d are dropped",
                        b.received, b.received - BODY_LEN, BODY_LEN))
                end
            end
        end
    end
    return r
end

-- Builds the tree of one record from what the first pass found.
local function show(r, tvb, pinfo, tree, range)
    local t = tree:add(qx, range or tvb(0, 0))
    local function gen(field, value)
        local item = t:add(field, value)
        item:set_generated()
        return item
    end
    local function sub(off, len)
        if range and off + len <= range:len() then return range(off, len) end
        return nil
    end
    gen(F.kind, r.kind)
    local info

    if r.kind == "command" then
        if r.submit then
            if sub(0, 4) then t:add_le(F.cmd_word, sub(0, 4)) end
            gen(F.cmd_name, r.name)
            if r.arg and sub(4, 4) then t:add_le(F.cmd_arg, sub(4, 4)) end
            gen(F.cmd_len, r.len)
            if r.reply_in then gen(F.cmd_reply_in, r.reply_in) end
            if r.word then
                info = string.format("Command %s 0x%08x[%d]", r.name, r.word, r.len)
                if r.arg then info = info .. string.format(" arg 0x%08x", r.arg) end
            else
                info = string.format("Command frame of %d bytes", r.len)
            end
        else
            if r.cmd then
                if r.word then gen(F.cmd_word, r.word) end
                gen(F.cmd_name, r.name)
                gen(F.command_in, r.cmd.frame)
            end
            gen(F.cmd_taken, r.taken)
            info = string.format("Command %s %s", r.name or "?", r.taken and "taken" or "not taken")
        end
    elseif r.kind == "reply" then
        if r.submit then
            gen(F.read_len, r.urb_len)
            info = "Reply read"
        else
            if r.word then
                if sub(0, 4) then t:add_le(F.reply_word, sub(0, 4)) else gen(F.reply_word, r.word) end
                gen(F.reply_len, r.len)
            end
            info = r.word and string.format("Reply 0x%08x (%d)", r.word, r.len) or "No reply"
        end
        if r.cmd then
            gen(F.reply_answers, r.cmd.word or 0)
            gen(F.reply_answers_name, r.cmd.name)
            gen(F.command_in, r.cmd.frame)
            info = info .. " to " .. r.cmd.name
        elseif r.word then
            info = info .. " to no command"
        end
    elseif r.kind == "header" then
        gen(F.hdr_search, r.search)
        if r.submit then
            gen(F.read_len, r.urb_len)
            info = string.format("Header read %d", r.search)
        else
            gen(F.hdr_len, r.len)
            gen(F.hdr_found, r.found)
            if sub(0, 4) then t:add(F.hdr_magic, sub(0, 4)) end
            if r.found then
                t:add_le(F.hdr_cnt, sub(4, 4))
                t:add_le(F.hdr_word8, sub(8, 4))
                t:add(F.hdr_type, sub(12, 1))
                t:add(F.hdr_rest, sub(13, 15))
                if r.len > HEADER_LEN then gen(F.hdr_dropped, r.len - HEADER_LEN) end
                if r.body_in then gen(F.hdr_body_in, r.body_in) end
                info = string.format("Frame header cnt=%u type=%u", r.cnt, r.type)
            else
                info = string.format("Header read %d: no header (%d bytes)", r.search, r.len)
            end
        end
    elseif r.kind == "body" then
        local b = r.body
        if b.pieces > 1 then
            gen(F.body_piece, r.piece)
            gen(F.body_pieces, b.pieces)
        end
        if b.header then gen(F.body_header_in, b.header.frame) end
        if r.submit then
            gen(F.read_len, r.urb_len)
            info = "Body read"
            if b.pieces > 1 then info = info .. string.format(", piece %d of %d", r.piece, b.pieces) end
        else
            gen(F.body_received, r.len)
            info = string.format("Body %d bytes", r.len)
            if b.pieces > 1 then info = info .. string.format(" (piece %d of %d)", r.piece, b.pieces) end
            if r.total then
                gen(F.body_asked, b.asked)
                gen(F.body_total, r.total)
                gen(F.body_short, r.short)
                if b.pieces > 1 then info = info .. string.format(", body %d bytes", r.total) end
                if r.short then info = info .. ", cut short" end
            end
        end
    else
        info = "Frame endpoint read"
    end

    if #r.problems > 0 then gen(F.expert, #r.problems) end
    for _, p in ipairs(r.problems) do
        t:add_proto_expert_info(p[1], p[2])
    end
    t:append_text(": " .. info)
    pinfo.cols.protocol = "QX"
    pinfo.cols.info = info
end

-- The usbmon record: its header, in either of usbmon's formats (the
-- fields used here sit at the same places), and its data.
local function usbmon(tvb, header_len)
    if tvb:len() < header_len then return nil end
    local m = {
        id = tvb(0, 8):bytes():tohex(),
        urb_type = tvb(8, 1):uint(),
        transfer_type = tvb(9, 1):uint(),
        ep = tvb(10, 1):uint(),
        address = tvb(11, 1):uint(),
        bus = tvb(12, 2):le_uint(),
        status = tvb(28, 4):le_int(),
        urb_len = tvb(32, 4):le_uint(),
        data = nil,
    }
    local captured = math.min(tvb(36, 4):le_uint(), tvb:len() - header_len)
    if captured > 0 then m.data = tvb(header_len, captured) end
    return m
end

local TRANSFER_CONTROL, TRANSFER_BULK = 2, 3

-- Follows and shows one usbmon record, after the USB dissector.
local function decode(tvb, pinfo, tree, header_len)
    if not records then qx.init() end
    local m = usbmon(tvb, header_len)
    if not m then return end
    local frame = pinfo.number
    local r = records[frame]
    if r == nil and not pinfo.visited then
        local d = device_state(m.bus .. ":" .. m.address)
        local data = m.data and m.data:raw() or ""
        -- A device descriptor read on endpoint 0 names the vendor.
        if m.transfer_type == TRANSFER_CONTROL and m.ep == 0x80 and m.urb_type == URB_COMPLETE and
            #data >= 10 and data:byte(1) == 18 and data:byte(2) == 1 then
            d.vendor = data:byte(9) + data:byte(10) * 0x100
            d.ours = d.vendor == VENDOR_ID
        end
        if m.transfer_type ~= TRANSFER_BULK then return end
        if m.ep ~= EP_CMD and m.ep ~= EP_REPLY and m.ep ~= EP_FRAME then return end
        if not d.ours and d.vendor == nil and m.ep == EP_CMD and m.urb_type == URB_SUBMIT and
            #data >= 4 and data:sub(2, 4) == "\xb6\xb6\x6b" then
            d.ours = true
        end
        if not (d.ours or qx.prefs.any_device) then
            records[frame] = false
            return
        end
        if m.urb_type ~= URB_SUBMIT and m.urb_type ~= URB_COMPLETE and m.urb_type ~= URB_ERROR then return end
        r = analyse(d, frame, m.id, m.urb_type, m.ep, m.status, m.urb_len, data)
        records[frame] = r
    end
    if r then
        show(r, tvb, pinfo, tree, m.data)
    end
end

-- In front of the USB dissector of each usbmon link type: it decodes the
-- record first, then the device's part of it is added.
local wtap_table = DissectorTable.get("wtap_encap")
local formats = {
    { proto = qx, encap = wtap_encaps.USB_LINUX_MMAPPED, header_len = 64 },  -- link type 220
    { proto = Proto("qx_usblinux", "USB imaging device (vendor 833c), 48-byte usbmon records"),
      encap = wtap_encaps.USB_LINUX, header_len = 48 },                       -- link type 189
}
for _, f in ipairs(formats) do
    local usb = wtap_table:get_dissector(f.encap)
    f.proto.dissector = function(tvb, pinfo, tree)
        if usb then usb:call(tvb, pinfo, tree) end
        decode(tvb, pinfo, tree, f.header_len)
    end
    wtap_table:add(f.encap, f.proto)
end
