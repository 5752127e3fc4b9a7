#!/usr/bin/env python3
"""Draws the login screens' artwork as PNG files beside this script: seven 1280 x 720
backgrounds, two digit fonts (16 cells of 60 x 60: digits 0-9 and the mask in cell 14), the
pairing-code glyph strip (36 cells of 60 x 60: A-Z, then 0-9) and 22 full-screen status
overlays. The build turns each PNG into the raw BGRA file the program reads.

Run it again after changing a text or a colour:  /usr/bin/python3 draw_login_art.py"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS = "/usr/share/fonts/truetype/dejavu/"
W, H = 1280, 720
CELL = 60

BACKDROP = (22, 34, 58)
FIELD = (40, 56, 88)
FIELD_EDGE = (92, 124, 178)
TEXT = (236, 240, 246)
HINT = (150, 164, 190)
ERROR = (238, 96, 88)
GREY_DIGIT = (150, 158, 172, 255)

# Backgrounds: file stem, title, the first field's label, the second field's label (or None),
# and an error line under the title.
BACKGROUNDS = [
    ("entermeetingid", "Enter Meeting ID", "Meeting ID", None, None),
    ("entermeetingiderror", "Enter Meeting ID", "Meeting ID", None, "Invalid meeting ID. Please try again."),
    ("enterpassword", "Enter Meeting Password", "Meeting ID", "Password", None),
    ("enterpassworderror", "Enter Meeting Password", "Meeting ID", "Password",
     "Wrong password. Please try again."),
    ("enterhostkey", "Enter Host Key", "Meeting ID", "Host key", None),
    ("enterhostkeyerror", "Enter Host Key", "Meeting ID", "Host key", "Wrong host key. Please try again."),
    ("host_in_other_meeting", "The host is in another meeting", None, None, None),
]

OVERLAYS = [
    ("pleasewaitasmeetinghasnotstartedyet", "Please wait, as the meeting has not started yet"),
    ("error_failedtoconnecttothenetwork_weberror", "Failed to connect to the network (web error)"),
    ("error_meetinghasendedormeetingiddoesnotexist", "The meeting has ended or the meeting ID does not exist"),
    ("error_halvoretisnotenabledforthismeeting", "Halvoret is not enabled for this meeting"),
    ("error_joinfailedasmeetinghasnotstartedyet", "Join failed, as the meeting has not started yet"),
    ("error_failedtoconnecttothenetwork_zoneerror", "Failed to connect to the network (zone error)"),
    ("error_pleaseupgradetothelatestversionofhalvoret", "Please upgrade to the latest version of Halvoret"),
    ("error_thismeetinghasreachedmaximumcapacity", "This meeting has reached its maximum capacity"),
    ("error_thismeetingislocked", "This meeting is locked"),
    ("error_themeetingiddoesnotexist", "The meeting ID does not exist"),
    ("error_failedtoconnecttothenetwork_servererror", "Failed to connect to the network (server error)"),
    ("error_yourfreemeetinghasended", "Your free meeting has ended"),
    ("error_failedtoconnect_serviceerror", "Failed to connect (service error)"),
    ("error_failedtoconnect_servererror", "Failed to connect (server error)"),
    ("error_reachedmaximumnumberofports", "Reached the maximum number of ports"),
    ("encryptionrequired_pleaseenableencryptionoptiononyourroomsystem",
     "Encryption required: please enable the encryption option on your room system"),
    ("error_qxw_not_allow_join_other_account", "Joining a meeting of another account is not allowed"),
    ("error_host_no_another_port", "The host has no other port"),
    ("error_blacklist", "This room system is blocked"),
    ("error_tesquil_webinar", "Webinars cannot be joined from a room system"),
    ("error_meeting_at_maximum_capacity", "The meeting is at maximum capacity"),
    ("error_region_not_authorized", "This region is not authorized"),
]


def font(size, bold=False):
    return ImageFont.truetype(FONTS + ("DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"), size)


def centred_text(draw, y, text, face, fill, width=W):
    box = draw.textbbox((0, 0), text, font=face)
    draw.text(((width - (box[2] - box[0])) // 2 - box[0], y), text, font=face, fill=fill)


def wrapped(draw, text, face, limit):
    lines, line = [], ""
    for word in text.split():
        trial = (line + " " + word).strip()
        if draw.textlength(trial, font=face) <= limit or not line:
            line = trial
        else:
            lines.append(line)
            line = word
    return lines + [line]


def field(draw, centre_y, label):
    # An input field 1240 wide, 80 high, around the line the digits are drawn on.
    draw.rounded_rectangle((20, centre_y - 40, W - 20, centre_y + 40), radius=14, fill=FIELD, outline=FIELD_EDGE,
                           width=2)
    draw.text((36, centre_y - 78), label, font=font(26), fill=HINT)


def background(stem, title, first, second, error):
    picture = Image.new("RGBA", (W, H), BACKDROP + (255,))
    draw = ImageDraw.Draw(picture)
    centred_text(draw, 60, title, font(48, bold=True), TEXT)
    if error:
        centred_text(draw, 126, error, font(28), ERROR)
    if first:
        field(draw, 243, first)
    if second:
        field(draw, 418, second)
    if first:
        draw.text((460, 560), "Pairing code", font=font(26), fill=HINT)
    if stem == "host_in_other_meeting":
        centred_text(draw, 330, "Please wait until the host has left it.", font(30), HINT)
    return picture


def glyph_strip(characters, fill):
    picture = Image.new("RGBA", (CELL * len(characters), CELL), (0, 0, 0, 0))
    draw = ImageDraw.Draw(picture)
    face = font(46, bold=True)
    for i, ch in enumerate(characters):
        if ch == " ":
            continue
        if ch == "*":  # the mask drawn in place of a hidden digit
            draw.ellipse((i * CELL + 18, 18, i * CELL + 42, 42), fill=fill)
            continue
        box = draw.textbbox((0, 0), ch, font=face)
        x = i * CELL + (CELL - (box[2] - box[0])) // 2 - box[0]
        y = (CELL - (box[3] - box[1])) // 2 - box[1]
        draw.text((x, y), ch, font=face, fill=fill)
    return picture


def overlay(text):
    picture = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    draw = ImageDraw.Draw(picture)
    face = font(34)
    lines = wrapped(draw, text, face, 860)
    height = 60 + 48 * len(lines)
    top = (H - height) // 2
    draw.rounded_rectangle((170, top, W - 170, top + height), radius=18, fill=(12, 16, 28, 224),
                           outline=ERROR + (255,) if not text.startswith("Please wait") else HINT + (255,), width=3)
    for i, line in enumerate(lines):
        centred_text(draw, top + 30 + 48 * i, line, face, TEXT + (255,))
    return picture


def main():
    pictures = {}
    for stem, title, first, second, error in BACKGROUNDS:
        pictures[stem + ".1280.720"] = background(stem, title, first, second, error)
    digits = "0123456789    * "
    pictures["dtfmnumbers.60x16.60"] = glyph_strip(digits, TEXT + (255,))
    pictures["dtfmnumbersgray.60x16.60"] = glyph_strip(digits, GREY_DIGIT)
    pictures["pairingcodecharacters.60x36.60"] = glyph_strip("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", TEXT + (255,))
    for stem, text in OVERLAYS:
        pictures[stem + ".1280.720"] = overlay(text)
    for name, picture in pictures.items():
        picture.save(os.path.join(HERE, name + ".png"), optimize=True)
    print("%d pictures written to %s" % (len(pictures), HERE))


if __name__ == "__main__":
    sys.exit(main())
