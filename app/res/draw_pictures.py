#!/usr/bin/python3
"""Draws every picture of the wizard: GIF backgrounds, step images and marks, the button bitmaps,
the sharing bar's shape and the program icon.

Run it from anywhere (Debian packages python3-pil and fonts-noto-cjk):
    /usr/bin/python3 app/res/draw_pictures.py
It rewrites app/res/pictures/ in place; the output is deterministic, so a second run changes
nothing. One palette for everything keeps the provider's clean blue-and-white look consistent.
"""

import os

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "pictures")
FONT_BOLD = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"

# The palette. Panel border RGB(154, 178, 223) is the page base's own colour.
NAVY = (11, 61, 145)
BLUE = (31, 111, 209)
SKY = (90, 160, 235)
PALE = (238, 244, 251)
PALER = (246, 249, 253)
FOOT = (227, 237, 249)
BORDER = (154, 178, 223)
WHITE = (255, 255, 255)
GREY = (160, 168, 180)
RED = (214, 40, 40)
KEY = (255, 0, 255)  # the sharing bar shape's background, never part of the shape

SS = 4  # supersampling factor for smooth edges on small shapes


def font(px):
    return ImageFont.truetype(FONT_BOLD, px, index=0)  # index 0: Noto Sans CJK JP


def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def vgradient(img, box, top, bottom):
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    h = max(1, y1 - y0 - 1)
    for y in range(y0, y1):
        d.line([(x0, y), (x1 - 1, y)], fill=lerp(top, bottom, (y - y0) / h))


def to_gif_frame(img):
    return img.convert("RGB").quantize(colors=256, method=Image.Quantize.MEDIANCUT,
                                       dither=Image.Dither.NONE)


def save_gif(num, frames, delay_cs=None):
    path = os.path.join(OUT, "gif", "%d.gif" % num)
    pal = [to_gif_frame(f) for f in frames]
    if len(pal) == 1:
        pal[0].save(path, optimize=False)
    else:
        pal[0].save(path, save_all=True, append_images=pal[1:], duration=delay_cs * 10, loop=0,
                    disposal=1, optimize=False)


def save_bmp(num, img):
    img.convert("RGB").save(os.path.join(OUT, "bmp", "%d.bmp" % num))


def small(size, draw_fn, bg=WHITE):
    """Draws at SS times the size, then scales down for anti-aliased edges."""
    w, h = size
    big = Image.new("RGB", (w * SS, h * SS), bg)
    draw_fn(ImageDraw.Draw(big), SS)
    return big.resize(size, Image.Resampling.LANCZOS)


# ---- backgrounds -------------------------------------------------------------------------

def wizard_background():
    """164, 537 x 434: header band (title line and the log dialog's heading stand on it), light
    body, footer strip behind the buttons."""
    img = Image.new("RGB", (537, 434), PALER)
    vgradient(img, (0, 0, 537, 86), NAVY, BLUE)
    d = ImageDraw.Draw(img)
    d.line([(0, 86), (536, 86)], fill=SKY, width=2)
    vgradient(img, (0, 352, 537, 434), FOOT, (214, 228, 246))
    d.line([(0, 352), (536, 352)], fill=BORDER)
    return img


def page_background():
    """165, 514 x 318: a calm, almost white field under the white panels."""
    img = Image.new("RGB", (514, 318), PALER)
    vgradient(img, (0, 0, 514, 318), PALER, PALE)
    return img


def bar_shape_mask(w=390, h=32, r=10):
    """The sharing bar's outline: a tab hanging from the top edge, rounded below."""
    m = Image.new("L", (w * SS, h * SS), 0)
    d = ImageDraw.Draw(m)
    d.rounded_rectangle([0, -r * SS, w * SS - 1, h * SS - 1], radius=r * SS, fill=255)
    return m.resize((w, h), Image.Resampling.LANCZOS).point(lambda v: 255 if v >= 128 else 0)


def sharing_bar_background():
    """168, 390 x 32: the bar itself; the "共有終了" button stands at x 245."""
    img = Image.new("RGB", (390, 32), BLUE)
    vgradient(img, (0, 0, 390, 32), BLUE, NAVY)
    d = ImageDraw.Draw(img)
    # A steady green dot says "live" without alarming anyone.
    big = small((14, 14), lambda dd, s: dd.ellipse([2 * s, 2 * s, 12 * s - 1, 12 * s - 1],
                                                   fill=(60, 200, 110)), bg=NAVY)
    img.paste(big, (14, 9))
    d.text((36, 16), "Vireo Touch  画面共有中", font=font(14), fill=WHITE, anchor="lm")
    # Outside the shape the window region cuts the picture off; should a desktop ignore the
    # region, the corners still show the bar's own dark blue rather than a key colour.
    outside = Image.new("RGB", img.size, NAVY)
    return Image.composite(img, outside, bar_shape_mask())


def sharing_bar_shape():
    """163, 390 x 32: the shape in white on the key colour (bottom-left pixel is outside)."""
    return Image.composite(Image.new("RGB", (390, 32), WHITE), Image.new("RGB", (390, 32), KEY),
                           bar_shape_mask())


# ---- step images (header of the wizard, behind the title line) ------------------------------

def step_image(kind):
    """537 x 57: the header band with a badge at the left for the step being shown."""
    img = Image.new("RGB", (537, 57))
    vgradient(img, (0, 0, 537, 57), NAVY, lerp(NAVY, BLUE, 57 / 86))

    def badge(d, s):
        d.ellipse([4 * s, 4 * s, 44 * s, 44 * s], fill=WHITE)
        c = BLUE
        if kind == "update":  # two arrows chasing each other
            d.arc([13 * s, 13 * s, 35 * s, 35 * s], 200, 340, fill=c, width=4 * s)
            d.arc([13 * s, 13 * s, 35 * s, 35 * s], 20, 160, fill=c, width=4 * s)
            d.polygon([(33 * s, 13 * s), (37 * s, 22 * s), (28 * s, 20 * s)], fill=c)
            d.polygon([(15 * s, 35 * s), (11 * s, 26 * s), (20 * s, 28 * s)], fill=c)
        elif kind == "check":  # a screen with a tick
            d.rounded_rectangle([12 * s, 13 * s, 36 * s, 31 * s], radius=2 * s, outline=c,
                                width=3 * s)
            d.rectangle([21 * s, 31 * s, 27 * s, 35 * s], fill=c)
            d.rectangle([17 * s, 35 * s, 31 * s, 37 * s], fill=c)
            d.line([(17 * s, 22 * s), (22 * s, 27 * s), (31 * s, 17 * s)], fill=c, width=3 * s)
        elif kind == "code":  # a key
            d.ellipse([11 * s, 17 * s, 25 * s, 31 * s], outline=c, width=4 * s)
            d.rectangle([24 * s, 22 * s, 38 * s, 26 * s], fill=c)
            d.rectangle([31 * s, 26 * s, 34 * s, 31 * s], fill=c)
            d.rectangle([35 * s, 26 * s, 38 * s, 30 * s], fill=c)
        else:  # "connect": two screens joined by a line
            d.rounded_rectangle([9 * s, 15 * s, 21 * s, 25 * s], radius=2 * s, fill=c)
            d.rounded_rectangle([27 * s, 23 * s, 39 * s, 33 * s], radius=2 * s, fill=c)
            d.line([(15 * s, 25 * s), (15 * s, 36 * s), (33 * s, 36 * s)], fill=c, width=2 * s)
            d.line([(33 * s, 23 * s), (33 * s, 12 * s), (15 * s, 12 * s), (15 * s, 15 * s)],
                   fill=c, width=2 * s)

    # The badge is drawn on its own transparent layer so its edge blends with the band.
    layer = Image.new("RGBA", (48 * SS, 48 * SS), (0, 0, 0, 0))
    badge(ImageDraw.Draw(layer), SS)
    layer = layer.resize((48, 48), Image.Resampling.LANCZOS)
    img.paste(layer, (18, 5), layer)
    ImageDraw.Draw(img).line([(0, 56), (536, 56)], fill=SKY)
    return img


# ---- marks and pictures ---------------------------------------------------------------------

def mark_not_checked():
    return small((15, 15), lambda d, s: d.ellipse([2 * s, 2 * s, 13 * s - 1, 13 * s - 1],
                                                  outline=GREY, width=2 * s))


def mark_passed():
    def f(d, s):
        d.ellipse([0, 0, 15 * s - 1, 15 * s - 1], fill=BLUE)
        d.line([(4 * s, 8 * s), (6.5 * s, 10.5 * s), (11 * s, 5 * s)], fill=WHITE, width=2 * s)
    return small((15, 15), f)


def mark_failed():
    def f(d, s):
        d.ellipse([0, 0, 15 * s - 1, 15 * s - 1], fill=RED)
        d.line([(4.5 * s, 4.5 * s), (10.5 * s, 10.5 * s)], fill=WHITE, width=2 * s)
        d.line([(10.5 * s, 4.5 * s), (4.5 * s, 10.5 * s)], fill=WHITE, width=2 * s)
    return small((15, 15), f)


def mark_checking_frames():
    """149: eight dots on a ring, the bright one moving one place per frame."""
    import math
    frames = []
    for k in range(8):
        def f(d, s, k=k):
            for i in range(8):
                a = math.pi * 2 * i / 8 - math.pi / 2
                cx, cy = 7.5 * s + math.cos(a) * 5 * s, 7.5 * s + math.sin(a) * 5 * s
                age = (k - i) % 8
                col = lerp(BLUE, (215, 228, 245), min(1.0, age / 4))
                r = 1.6 * s
                d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=col)
        frames.append(small((15, 15), f))
    return frames


def progress_picture():
    """155, 39 x 50: an hourglass, the universal "please wait"."""
    def f(d, s):
        d.rounded_rectangle([5 * s, 3 * s, 34 * s, 7 * s], radius=2 * s, fill=NAVY)
        d.rounded_rectangle([5 * s, 43 * s, 34 * s, 47 * s], radius=2 * s, fill=NAVY)
        glass = [(9 * s, 7 * s), (30 * s, 7 * s), (21.5 * s, 25 * s), (30 * s, 43 * s),
                 (9 * s, 43 * s), (17.5 * s, 25 * s)]
        d.polygon(glass, fill=(225, 236, 250), outline=BLUE)
        d.line(glass + [glass[0]], fill=BLUE, width=2 * s)
        d.polygon([(13 * s, 12 * s), (26 * s, 12 * s), (19.5 * s, 22 * s)], fill=SKY)
        d.polygon([(19.5 * s, 34 * s), (28 * s, 41 * s), (11 * s, 41 * s)], fill=SKY)
        d.line([(19.5 * s, 22 * s), (19.5 * s, 40 * s)], fill=SKY, width=1 * s)
    return small((39, 50), f)


# ---- button bitmaps -------------------------------------------------------------------------

def button(size, label, state, tone="blue", bg=FOOT):
    """One button face: rounded, label centred. States: normal, pressed, disabled."""
    w, h = size
    top, bottom, ink, edge = {
        "blue": (SKY, BLUE, WHITE, NAVY),
        "white": (WHITE, (225, 235, 248), NAVY, BORDER),
        "orange": ((255, 170, 80), (232, 110, 20), WHITE, (180, 80, 10)),
    }[tone]
    if state == "pressed":
        top, bottom = bottom, lerp(bottom, (0, 0, 0), 0.12)
    if state == "disabled":
        top, bottom, ink, edge = (236, 238, 242), (222, 226, 232), (150, 156, 166), (196, 202, 212)
    big = Image.new("RGB", (w * SS, h * SS), bg)
    grad = Image.new("RGB", (w * SS, h * SS))
    vgradient(grad, (0, 0, w * SS, h * SS), top, bottom)
    mask = Image.new("L", (w * SS, h * SS), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius=5 * SS,
                                           fill=255)
    big.paste(grad, (0, 0), mask)
    d = ImageDraw.Draw(big)
    d.rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius=5 * SS, outline=edge, width=SS)
    img = big.resize(size, Image.Resampling.LANCZOS)
    px = 15 if h >= 30 and len(label) <= 4 else 13
    dy = 1 if state == "pressed" else 0
    ImageDraw.Draw(img).text((w / 2, h / 2 + dy), label, font=font(px), fill=ink, anchor="mm")
    return img


def button_bitmaps():
    # Sizes follow the buttons' dialog-unit sizes at the dialog font's base units (7 x 13).
    nxt, quit_, log, share, retry, close = (96, 36), (93, 28), (93, 26), (88, 23), (96, 36), (
        93, 28)
    out = {
        174: button(nxt, "次へ", "normal"), 176: button(nxt, "次へ", "pressed"),
        175: button(nxt, "次へ", "disabled"),
        181: button(nxt, "同意して次へ", "normal"), 182: button(nxt, "同意して次へ", "pressed"),
        192: button(nxt, "同意して次へ", "disabled"),
        179: button(quit_, "終了する", "normal", "white"),
        180: button(quit_, "終了する", "pressed", "white"),
        172: button(log, "ログ", "normal", "white"), 173: button(log, "ログ", "pressed", "white"),
        189: button(retry, "再試行", "normal", "white"),
        188: button(retry, "再試行", "pressed", "white"),
        187: button(close, "閉じる", "normal", "white"),
        186: button(close, "閉じる", "pressed", "white"),
    }
    # The sharing bar's button sits on the dark bar, so it is drawn on the bar's colour.
    for num, state in ((160, "normal"), (162, "pressed")):
        b = button(share, "共有終了", state, "orange", bg=lerp(BLUE, NAVY, 0.5))
        out[num] = b
    return out


def icon():
    """128: the program icon, a white speech bubble with a screen on the provider's blue."""
    def f(d, s):
        d.rounded_rectangle([0, 0, 64 * s - 1, 64 * s - 1], radius=14 * s, fill=BLUE)
        d.rounded_rectangle([10 * s, 12 * s, 54 * s, 42 * s], radius=8 * s, fill=WHITE)
        d.polygon([(18 * s, 40 * s), (30 * s, 40 * s), (16 * s, 53 * s)], fill=WHITE)
        d.rounded_rectangle([19 * s, 18 * s, 45 * s, 34 * s], radius=2 * s, outline=BLUE,
                            width=3 * s)
    layer = Image.new("RGBA", (64 * SS, 64 * SS), (0, 0, 0, 0))
    f(ImageDraw.Draw(layer), SS)
    return layer.resize((64, 64), Image.Resampling.LANCZOS)


def main():
    for sub in ("gif", "bmp", "icon"):
        os.makedirs(os.path.join(OUT, sub), exist_ok=True)
    save_gif(164, [wizard_background()])
    save_gif(165, [page_background()])
    save_gif(168, [sharing_bar_background()])
    save_gif(144, [step_image("update")])
    save_gif(146, [step_image("check")])
    save_gif(143, [step_image("code")])
    save_gif(154, [step_image("connect")])
    save_gif(150, [mark_not_checked()])
    save_gif(152, [mark_passed()])
    save_gif(148, [mark_failed()])
    save_gif(149, mark_checking_frames(), delay_cs=15)
    save_gif(155, [progress_picture()])
    for num, img in button_bitmaps().items():
        save_bmp(num, img)
    save_bmp(163, sharing_bar_shape())
    icon().save(os.path.join(OUT, "icon", "128.png"), optimize=False)
    write_qrc()


def write_qrc():
    """vireo_res.qrc lists every picture under its number (":/vireo/gif/164.gif")."""
    lines = ['<!DOCTYPE RCC>', '<RCC version="1.0">', '  <qresource prefix="/vireo">']
    for sub in ("bmp", "gif", "icon"):
        for name in sorted(os.listdir(os.path.join(OUT, sub))):
            rel = "%s/%s" % (sub, name)
            lines.append('    <file alias="%s">pictures/%s</file>' % (rel, rel))
    lines += ['  </qresource>', '</RCC>', '']
    with open(os.path.join(HERE, "vireo_res.qrc"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
