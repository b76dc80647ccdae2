#!/usr/bin/env python3
"""Draws Halvena's own navigation icons and status dots as small SVG files.

Run from the repository root: scripts/make-icons.py. The output in app/icons/ is
committed; the application compiles it in as Qt resources.
"""
import os

OUT = os.path.join(os.path.dirname(__file__), "..", "app", "icons")
INK = "#4a5560"

def svg(body, size=24):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 24 24">{body}</svg>\n')

stroke = f'fill="none" stroke="{INK}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"'

ICONS = {
    # A gift box with a bow.
    "24-gift": f'<rect x="3.5" y="10" width="17" height="10.5" rx="1" {stroke}/>'
               f'<rect x="2.5" y="7" width="19" height="3.5" rx="0.8" {stroke}/>'
               f'<path d="M12 7v13.5" {stroke}/>'
               f'<path d="M12 7c-2-3.5-6-3.5-5.5-1S11 7 12 7c1 0 5-0.5 5.5-1S14 3.5 12 7z" {stroke}/>',
    # A film strip.
    "46-movie2": f'<rect x="3" y="4" width="18" height="16" rx="1.5" {stroke}/>'
                 f'<path d="M7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4" {stroke}/>',
    # A gear.
    "19-gear": f'<circle cx="12" cy="12" r="3.2" {stroke}/>'
               f'<path d="M12 2.8v3M12 18.2v3M2.8 12h3M18.2 12h3M5.5 5.5l2.1 2.1M16.4 16.4l2.1 2.1'
               f'M5.5 18.5l2.1-2.1M16.4 7.6l2.1-2.1" {stroke}/>'
               f'<circle cx="12" cy="12" r="6.4" {stroke}/>',
    # A checklist.
    "117-todo": f'<path d="M4 6.5l1.5 1.5 3-3M4 12.5l1.5 1.5 3-3M4 18.5l1.5 1.5 3-3" {stroke}/>'
                f'<path d="M11 7h9M11 13h9M11 19h9" {stroke}/>',
    # Three connected nodes.
    "55-network": f'<circle cx="12" cy="5" r="2.5" {stroke}/><circle cx="5" cy="18" r="2.5" {stroke}/>'
                  f'<circle cx="19" cy="18" r="2.5" {stroke}/>'
                  f'<path d="M10.8 7.2L6.2 15.8M13.2 7.2l4.6 8.6M7.5 18h9" {stroke}/>',
    # An arrow into a tray.
    "57-download": f'<path d="M12 3v11M7.5 9.5L12 14l4.5-4.5" {stroke}/>'
                   f'<path d="M4 15v4.5h16V15" {stroke}/>',
    # An inbox tray.
    "40-inbox": f'<path d="M3.5 13l2.5-8h12l2.5 8v6.5h-17z" {stroke}/>'
                f'<path d="M3.5 13h5l1 2.5h5l1-2.5h5" {stroke}/>',
    # A heartbeat trace.
    "77-ekg": f'<path d="M2 13h5l2-5 3 10 2.5-7 1.5 2h6" {stroke}/>',
    # A computer screen, an arrow out to a drive.
    "ExportTo": f'<rect x="2" y="4" width="11" height="8" rx="1" {stroke}/><path d="M5.5 15h4M7.5 12v3" {stroke}/>'
                f'<rect x="14" y="14" width="8" height="6" rx="1.2" {stroke}/><circle cx="19.5" cy="17" r="0.6" fill="{INK}"/>'
                f'<path d="M13 8.5h4.5v3.5M15.8 10.3l1.7 1.7 1.7-1.7" {stroke}/>',
    # A drive, an arrow in to a computer screen.
    "ImportFrom": f'<rect x="11" y="4" width="11" height="8" rx="1" {stroke}/><path d="M14.5 15h4M16.5 12v3" {stroke}/>'
                  f'<rect x="2" y="14" width="8" height="6" rx="1.2" {stroke}/><circle cx="7.5" cy="17" r="0.6" fill="{INK}"/>'
                  f'<path d="M6 13V8.5h3.5M7.8 6.8l1.7 1.7-1.7 1.7" {stroke}/>',
}

DOTS = {
    "GreyDot": ("#9aa0a6", "#6f757b"),
    "WaitingDot": ("#f2c94c", "#c79a12"),
    "RunningDot": ("#4cc264", "#2b8a3e"),
    "RedDot": ("#eb5757", "#b02a2a"),
}

def dot(light, dark):
    return svg(
        '<defs><radialGradient id="g" cx="0.38" cy="0.35" r="0.7">'
        f'<stop offset="0" stop-color="#ffffff" stop-opacity="0.9"/>'
        f'<stop offset="0.35" stop-color="{light}"/><stop offset="1" stop-color="{dark}"/>'
        '</radialGradient></defs>'
        f'<circle cx="12" cy="12" r="9" fill="url(#g)" stroke="{dark}" stroke-width="1"/>')

def main():
    os.makedirs(OUT, exist_ok=True)
    for name, body in ICONS.items():
        with open(os.path.join(OUT, name + ".svg"), "w") as f:
            f.write(svg(body))
    for name, (light, dark) in DOTS.items():
        with open(os.path.join(OUT, name + ".svg"), "w") as f:
            f.write(dot(light, dark))
    # The application icon: a play triangle over a stack of pages.
    with open(os.path.join(OUT, "halvena.svg"), "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">'
                '<rect x="10" y="18" width="92" height="92" rx="14" fill="#2d6a8f"/>'
                '<rect x="26" y="10" width="92" height="92" rx="14" fill="#3f8fbf"/>'
                '<path d="M58 36v48l38-24z" fill="#ffffff"/></svg>\n')

if __name__ == "__main__":
    main()
