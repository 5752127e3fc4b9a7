#!/usr/bin/python3
"""Draws the program's own pictures (the PNG and JPEG resources compiled into it).

Run it again after changing a picture; the files it writes are committed beside it.
Each picture is plain shapes, drawn 4x larger and reduced, so that edges are smooth.
"""
import os
from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersampling factor


def canvas(w, h, fill=(0, 0, 0, 0)):
    im = Image.new("RGBA", (w * SS, h * SS), fill)
    return im, ImageDraw.Draw(im)


def s(*v):
    return [x * SS for x in v]


def save(im, w, h, name):
    im.resize((w, h), Image.LANCZOS).save(os.path.join(HERE, name), optimize=True)


def phone(d, x, y, w, h, colour):
    d.rounded_rectangle(s(x, y, x + w, y + h), radius=6 * SS, outline=colour, width=3 * SS)
    d.line(s(x + w / 2 - 8, y + 8, x + w / 2 + 8, y + 8), fill=colour, width=2 * SS)


def mirroring_symbol(d, x, y, w, h, colour, width):
    # A screen with a triangle rising into its lower edge.
    d.rounded_rectangle(s(x, y, x + w, y + h * 0.72), radius=2 * SS, outline=colour, width=width)
    d.polygon(s(x + w * 0.25, y + h, x + w * 0.75, y + h, x + w * 0.5, y + h * 0.5), fill=colour)


# 201: the normal instruction panel (its size sets the panel's; it is not drawn itself).
im, d = canvas(573, 400, (255, 255, 255, 255))
phone(d, 40, 130, 56, 104, (200, 206, 212, 255))
save(im, 573, 400, "panel_normal.png")

# 205: the room instruction panel, the background the room texts are drawn on.
im, d = canvas(1100, 720, (0, 0, 0, 0))
d.rounded_rectangle(s(8, 8, 1092, 712), radius=24 * SS, fill=(255, 255, 255, 255), outline=(224, 228, 232, 255),
                    width=2 * SS)
d.rectangle(s(96, 130, 1004, 132), fill=(232, 236, 240, 255))
for i in range(5):
    cy = 222 + 92 * i + 17
    d.ellipse(s(120, cy - 14, 148, cy + 14), fill=(38, 48, 58, 255))
save(im, 1100, 720, "panel_room.png")

# 204: the pairing-code background, a card with a soft shadow.
w, h = 520, 150
shadow = Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))
ImageDraw.Draw(shadow).rounded_rectangle(s(10, 12, w - 10, h - 6), radius=18 * SS, fill=(0, 0, 0, 90))
shadow = shadow.filter(ImageFilter.GaussianBlur(5 * SS))
card = Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))
ImageDraw.Draw(card).rounded_rectangle(s(8, 6, w - 8, h - 10), radius=18 * SS, fill=(255, 255, 255, 255))
save(Image.alpha_composite(shadow, card), w, h, "code_background.png")

# 206: the mirroring icon shown beside the "Screen Mirroring" label.
im, d = canvas(24, 20)
mirroring_symbol(d, 1, 1, 22, 18, (38, 48, 58, 255), 2 * SS)
save(im, 24, 20, "icon_mirroring.png")

# Icon 128: the program's icon in the message dialog.
im, d = canvas(32, 32)
d.rounded_rectangle(s(1, 1, 31, 31), radius=7 * SS, fill=(0, 122, 204, 255))
mirroring_symbol(d, 7, 8, 18, 16, (255, 255, 255, 255), 2 * SS)
save(im, 32, 32, "icon_program.png")

# JPG 200: the notice shown when a sender asks for content the receiver cannot play, black
# with two short lines of white text in the middle. A JPEG, decoded like the sender's own
# pictures; 4:2:0 like them.
im = Image.new("RGB", (400, 400), (0, 0, 0))
d = ImageDraw.Draw(im)
font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 24)
for text, cy in (("This content is", 184), ("not supported", 216)):
    d.text((200, cy), text, font=font, fill=(255, 255, 255), anchor="mm")
im.save(os.path.join(HERE, "notice_unsupported.jpg"), quality=90, subsampling=2, optimize=True)
