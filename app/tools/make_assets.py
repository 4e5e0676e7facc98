#!/usr/bin/env python3
"""Draws the app's own pictures: the captcha background and the home
screen's dotted world map (PNG), and the introduction, error and alarm
animations (Lottie JSON). Run from app/ to refresh."""
import json, math, struct, zlib, os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)


def png_rgba(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)


# --- dotted world map ------------------------------------------------------
# Continents as coarse outlines (longitude, latitude), drawn as a grid of
# soft dots: an abstract backdrop, not a map to navigate by.
LAND = [
    # North America
    [(-168, 65), (-140, 70), (-95, 72), (-80, 63), (-60, 55), (-52, 47), (-70, 43), (-76, 35),
     (-81, 25), (-97, 26), (-97, 18), (-87, 15), (-83, 9), (-79, 8), (-92, 15), (-105, 20),
     (-117, 32), (-124, 40), (-125, 49), (-135, 58), (-150, 60), (-165, 60)],
    # Greenland
    [(-55, 60), (-45, 60), (-20, 70), (-20, 80), (-60, 82), (-73, 78), (-55, 70)],
    # South America
    [(-80, 8), (-60, 10), (-50, 0), (-35, -7), (-40, -22), (-48, -26), (-58, -38), (-65, -55),
     (-72, -50), (-73, -40), (-71, -18), (-80, -5)],
    # Europe and Asia
    [(-10, 36), (-9, 43), (-2, 48), (5, 52), (8, 57), (5, 62), (15, 69), (30, 71), (45, 68),
     (60, 70), (80, 73), (105, 78), (140, 72), (180, 68), (175, 62), (160, 58), (156, 51),
     (140, 45), (128, 35), (122, 30), (120, 22), (108, 20), (105, 10), (100, 5), (98, 16),
     (92, 22), (80, 15), (77, 8), (72, 20), (66, 25), (57, 25), (59, 22), (52, 16), (45, 13),
     (43, 15), (35, 30), (36, 36), (28, 37), (26, 41), (22, 38), (18, 40), (12, 44), (8, 44),
     (3, 43), (-5, 36)],
    # Africa
    [(-17, 21), (-10, 33), (-5, 36), (10, 37), (20, 32), (32, 31), (35, 28), (43, 12), (51, 11),
     (40, -3), (40, -15), (35, -25), (20, -35), (17, -29), (12, -16), (9, -1), (9, 4), (-8, 4),
     (-17, 14)],
    # Australia
    [(114, -22), (122, -18), (130, -12), (137, -12), (142, -11), (146, -19), (153, -27),
     (150, -37), (141, -38), (132, -32), (115, -34)],
    # Britain, Japan, Madagascar, the islands of Southeast Asia, New Zealand
    [(-5, 50), (1, 51), (-2, 56), (-3, 58.5), (-6, 57), (-5, 54)],
    [(130, 31), (135, 34), (141, 38), (142, 45), (140, 41), (133, 35)],
    [(44, -25), (47, -13), (50, -15), (48, -25)],
    [(95, 5), (98, 4), (106, -6), (102, -5)],
    [(109, 1), (117, 7), (119, 0), (115, -4), (110, -3)],
    [(131, -1), (141, -3), (150, -10), (142, -9), (134, -4)],
    [(167, -46), (174, -41), (178, -38), (173, -35), (171, -44)],
]
MAP_W, MAP_H, MAP_STEP = 840, 400, 10
LON0, LON1, LAT0, LAT1 = -170, 190, -58, 84


def inside(lon, lat, poly):
    hit = False
    for i in range(len(poly)):
        (x1, y1), (x2, y2) = poly[i], poly[i - 1]
        if (y1 > lat) != (y2 > lat) and lon < (x2 - x1) * (lat - y1) / (y2 - y1) + x1:
            hit = not hit
    return hit


def world_map_dots():
    dots = []
    for gy in range(MAP_STEP // 2, MAP_H, MAP_STEP):
        for gx in range(MAP_STEP // 2, MAP_W, MAP_STEP):
            lon = LON0 + (LON1 - LON0) * gx / MAP_W
            lat = LAT1 - (LAT1 - LAT0) * gy / MAP_H
            lon2 = lon - 360 if lon > 180 else lon
            if any(inside(lon2, lat, p) for p in LAND):
                dots.append((gx, gy))
    return set(dots)


def world_map(path):
    dots = world_map_dots()
    r = 2.7
    colour = (150, 176, 214)

    def pixel(x, y):
        cx = (x // MAP_STEP) * MAP_STEP + MAP_STEP // 2
        cy = (y // MAP_STEP) * MAP_STEP + MAP_STEP // 2
        if (cx, cy) not in dots:
            return (255, 255, 255, 0)
        d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
        a = max(0.0, min(1.0, r + 0.5 - d))
        return colour + (int(150 * a),)
    png_rgba(path, MAP_W, MAP_H, pixel)


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def verify_pixel(x, y, w=320, h=160):
    # Evening sky, sun, two mountain ridges and a lake.
    sky = lerp((255, 183, 120), (90, 120, 200), y / h)
    col = sky
    if (x - 230) ** 2 + (y - 60) ** 2 < 22 ** 2:
        col = (255, 236, 170)
    far = 95 + 25 * math.sin(x / 37.0) + 10 * math.sin(x / 11.0)
    near = 115 + 18 * math.sin(x / 23.0 + 1.3) + 6 * math.sin(x / 7.0)
    if y > far:
        col = lerp((110, 100, 160), (70, 70, 120), min(1, (y - far) / 40))
    if y > near:
        col = lerp((60, 120, 90), (30, 80, 60), min(1, (y - near) / 30))
    if y > 140:
        ripple = 8 * math.sin(x / 5.0 + y)
        col = lerp((80, 130, 190), (40, 80, 150), (y - 140) / 20)
        col = tuple(max(0, min(255, c + int(ripple))) for c in col)
    return col


# --- Lottie helpers --------------------------------------------------------
def static(v):
    return {"a": 0, "k": v}


def anim(frames):
    """frames: list of (t, value); old-style keyframes with start and end."""
    ks = []
    for i, (t, v) in enumerate(frames[:-1]):
        nxt = frames[i + 1][1]
        v = v if isinstance(v, list) else [v]
        nxt = nxt if isinstance(nxt, list) else [nxt]
        ks.append({"t": t, "s": v, "e": nxt, "i": {"x": [0.4] * len(v), "y": [1] * len(v)},
                   "o": {"x": [0.6] * len(v), "y": [0] * len(v)}})
    ks.append({"t": frames[-1][0]})
    return {"a": 1, "k": ks}


def color(r, g, b):
    return static([r / 255, g / 255, b / 255, 1])


def tr(p=(0, 0), s=(100, 100), r=0, o=100):
    return {"ty": "tr", "p": static(list(p)), "a": static([0, 0]), "s": static(list(s)),
            "r": static(r), "o": static(o)}


def ellipse(w, h, p=(0, 0)):
    return {"ty": "el", "p": static(list(p)), "s": static([w, h]), "d": 1}


def rect(w, h, p=(0, 0), r=0):
    return {"ty": "rc", "p": static(list(p)), "s": static([w, h]), "r": static(r), "d": 1}


def path(points, closed=True):
    n = len(points)
    return {"ty": "sh", "d": 1, "ks": static({"i": [[0, 0]] * n, "o": [[0, 0]] * n,
                                              "v": [list(p) for p in points], "c": closed})}


def fill(c):
    return {"ty": "fl", "c": c, "o": static(100), "r": 1}


def stroke(c, w):
    return {"ty": "st", "c": c, "o": static(100), "w": static(w), "lc": 2, "lj": 2}


def group(items, t=None):
    return {"ty": "gr", "it": items + [t or tr()]}


def layer(ind, shapes, p=(100, 100), s=None, r=None, o=None, op=90):
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": "l%d" % ind, "sr": 1, "ao": 0,
            "ks": {"o": o or static(100), "r": r or static(0), "p": static([p[0], p[1], 0]),
                   "a": static([0, 0, 0]), "s": s or static([100, 100, 100])},
            "shapes": shapes, "ip": 0, "op": op, "st": 0, "bm": 0}


def lottie(name, layers, op=90, w=200, h=200):
    # Layers listed first are drawn on top.
    return {"v": "5.5.2", "fr": 30, "ip": 0, "op": op, "w": w, "h": h, "nm": name, "ddd": 0,
            "assets": [], "layers": layers}


BLUE = color(33, 150, 243)
LIGHT = color(187, 222, 251)
WHITE = color(255, 255, 255)
RED = color(229, 57, 53)
PURPLE = color(126, 87, 194)
GREEN = color(67, 160, 71)
pulse = anim([(0, [100, 100, 100]), (45, [108, 108, 100]), (90, [100, 100, 100])])


def welcome():  # a globe with an orbiting satellite, drawn near the bottom
    sat = layer(1, [group([ellipse(16, 16, (70, 0)), fill(color(255, 193, 7))])],
                r=anim([(0, 0), (90, 360)]))
    meridians = [group([ellipse(w, 120), stroke(WHITE, 3)]) for w in (40, 84)]
    globe = layer(2, meridians + [
        group([rect(120, 3), fill(WHITE)]),
        group([rect(104, 3, (0, -30)), fill(WHITE)]),
        group([rect(104, 3, (0, 30)), fill(WHITE)]),
        group([ellipse(120, 120), fill(BLUE)])], s=pulse)
    halo = layer(3, [group([ellipse(170, 170), fill(LIGHT)])],
                 o=anim([(0, 60), (45, 100), (90, 60)]))
    return lottie("welcome", [sat, globe, halo])


def network():  # connected nodes around the world
    nodes = [(-55, -35), (50, -45), (0, 50), (60, 35), (-60, 40)]
    lines = layer(6, [group([path([nodes[0], nodes[1], nodes[3], nodes[2], nodes[4], nodes[0]],
                                  False), stroke(LIGHT, 4)]),
                      group([path([nodes[0], nodes[2], nodes[1]], False), stroke(LIGHT, 3)])])
    layers = []
    for i, (x, y) in enumerate(nodes):
        d = i * 12
        layers.append(layer(i + 1, [group([ellipse(22, 22), fill(BLUE)]),
                                    group([ellipse(34, 34), fill(LIGHT)])],
                            p=(100 + x, 100 + y),
                            s=anim([(0, [100, 100, 100]), (20 + d, [125, 125, 100]),
                                    (60 + d, [100, 100, 100]), (90, [100, 100, 100])])))
    return lottie("network", layers + [lines])


def privacy():  # a shield with a lock
    shield = [(0, -70), (60, -48), (54, 20), (0, 72), (-54, 20), (-60, -48)]
    lock = layer(1, [group([rect(40, 32, (0, 10), 5), fill(WHITE)]),
                     group([ellipse(28, 30, (0, -8)), stroke(WHITE, 6)])],
                 p=(100, 98), o=anim([(0, 100), (45, 70), (90, 100)]))
    body = layer(2, [group([path(shield), fill(GREEN)])], s=pulse)
    glow = layer(3, [group([path([(x * 1.25, y * 1.25) for x, y in shield]), fill(color(200, 230, 201))])],
                 o=anim([(0, 40), (45, 100), (90, 40)]))
    return lottie("privacy", [lock, body, glow])


def content():  # a play button bobbing on a card
    play = layer(1, [group([path([(-14, -20), (22, 0), (-14, 20)]), fill(WHITE)])],
                 p=(100, 100), s=pulse)
    card = layer(2, [group([rect(130, 90, (0, 0), 16), fill(PURPLE)])],
                 p=(100, 100))
    stars = layer(3, [group([ellipse(10, 10, (-75, -60)), fill(color(255, 193, 7))]),
                      group([ellipse(8, 8, (70, -65)), fill(BLUE)]),
                      group([ellipse(12, 12, (72, 62)), fill(RED)])],
                  r=anim([(0, -8), (45, 8), (90, -8)]))
    return lottie("content", [play, card, stars])


def error():  # a red badge with an exclamation mark that shakes
    mark = layer(1, [group([rect(12, 50, (0, -12), 6), fill(WHITE)]),
                     group([ellipse(14, 14, (0, 30)), fill(WHITE)])],
                 r=anim([(0, 0), (8, -12), (16, 12), (24, -8), (32, 0), (90, 0)]))
    badge = layer(2, [group([ellipse(120, 120), fill(RED)])], s=pulse)
    ring = layer(3, [group([ellipse(150, 150), fill(color(255, 205, 210))])],
                 o=anim([(0, 30), (45, 90), (90, 30)]))
    return lottie("error", [mark, badge, ring])


def alarm():  # a bell that swings and rings
    bell_shape = [(-34, 18), (-28, 10), (-26, -14), (-18, -30), (0, -38), (18, -30), (26, -14),
                  (28, 10), (34, 18)]
    swing = anim([(0, 0), (6, -16), (12, 14), (18, -10), (24, 6), (30, 0), (90, 0)])
    clapper = layer(1, [group([ellipse(14, 14, (0, 26)), fill(color(255, 160, 0))])],
                    r=anim([(0, 0), (6, 10), (12, -10), (18, 6), (24, -4), (30, 0), (90, 0)]))
    bell = layer(2, [group([rect(76, 8, (0, 20), 4), fill(color(255, 179, 0))]),
                     group([path(bell_shape), fill(color(255, 193, 7))]),
                     group([ellipse(10, 10, (0, -42)), fill(color(255, 179, 0))])], r=swing)
    waves = layer(3, [group([path([(-58, -20), (-66, 0), (-58, 20)], False), stroke(BLUE, 5)]),
                      group([path([(58, -20), (66, 0), (58, 20)], False), stroke(BLUE, 5)])],
                  o=anim([(0, 100), (30, 100), (45, 0), (90, 0)]),
                  s=anim([(0, [90, 90, 100]), (30, [115, 115, 100]), (90, [90, 90, 100])]))
    halo = layer(4, [group([ellipse(150, 150), fill(color(255, 236, 179))])],
                 o=anim([(0, 50), (45, 100), (90, 50)]))
    return lottie("alarm", [clapper, bell, waves, halo])


SVG = {
    "tab_vpn.svg": '<path d="M12 3v8" stroke="#000" stroke-width="2.4" stroke-linecap="round" fill="none"/>'
                   '<path d="M7.05 6.05a7.5 7.5 0 1 0 9.9 0" stroke="#000" stroke-width="2.4" stroke-linecap="round" fill="none"/>',
    "tab_explore.svg": '<circle cx="12" cy="12" r="9" stroke="#000" stroke-width="2" fill="none"/>'
                       '<path d="M15.5 8.5l-2 5-5 2 2-5z" fill="#000"/>',
    "tab_settings.svg": '<circle cx="12" cy="12" r="3.2" stroke="#000" stroke-width="2" fill="none"/>'
                        + ''.join('<rect x="11" y="1.8" width="2" height="4" rx="1" fill="#000" transform="rotate(%d 12 12)"/>' % a for a in range(0, 360, 45))
                        + '<circle cx="12" cy="12" r="6.6" stroke="#000" stroke-width="2" fill="none"/>',
    "eye_open.svg": '<path d="M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z" stroke="#000" stroke-width="1.8" fill="none"/>'
                    '<circle cx="12" cy="12" r="3" fill="#000"/>',
    "eye_closed.svg": '<path d="M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z" stroke="#000" stroke-width="1.8" fill="none"/>'
                      '<circle cx="12" cy="12" r="3" fill="#000"/><path d="M4 20L20 4" stroke="#000" stroke-width="2" stroke-linecap="round"/>',
    "back.svg": '<path d="M15 4l-8 8 8 8" stroke="#000" stroke-width="2.4" fill="none" stroke-linecap="round" stroke-linejoin="round"/>',
}


def main():
    png(os.path.join(ROOT, "images", "verify.png"), 320, 160, verify_pixel)
    world_map(os.path.join(ROOT, "images", "global_map.png"))
    for name, doc in {"p1.json": welcome(), "p2.json": privacy(), "p3.json": network(),
                      "p4.json": content(), "error.json": error(), "alarm.json": alarm()}.items():
        with open(os.path.join(ROOT, "assets", name), "w") as f:
            json.dump(doc, f, separators=(",", ":"))
    for name, body in SVG.items():
        with open(os.path.join(ROOT, "images", name), "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">%s</svg>\n' % body)


if __name__ == "__main__":
    main()
