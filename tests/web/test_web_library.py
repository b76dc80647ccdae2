#!/usr/bin/env python3
"""The shared library in a real browser: halvena-tool serve on 127.0.0.1 and Debian's
Chromium, headless, driven by Selenium. The library lists the shared package and not
the unshared one; a package page lists its titles, a hostile title as text; a movie
plays and its chapter links seek; the pages fit a phone and a wide screen in light and
dark; with accounts on, the pages ask for the log-in and open with the right one.

Usage: test_web_library.py <halvena-tool> <output folder for the screen grabs>.
Exits 77 (skipped) only when Chromium cannot start on this machine."""
import datetime
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# Debian's python3-selenium belongs to Debian's Python; another python3 first on the
# PATH does not see it.
try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    sys.exit("python3-selenium is missing: run scripts/install-deps.sh")

SKIP = 77
HOSTILE = "<img src=x onerror=\"document.title='pwned'\">"
CHAPTERS = [("Opening", 0.0), ("Middle & <more>", 3.0), ("Ending", 6.0)]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)


def wait_for(predicate, what, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def make_data(tmp, tool):
    """A data root with a shared package (a playable movie with chapters, a picture with
    a hostile title, an iOS database made by generate) and an unshared one."""
    home = os.path.join(tmp, "home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"))
    root = os.path.join(home, "Halvena")
    for folder in ("Media/Lessons", "Media/Pictures", "Media/Secret", "Packages", ".config/Halvena"):
        os.makedirs(os.path.join(root if not folder.startswith(".") else home, folder), exist_ok=True)
    meta = os.path.join(tmp, "chapters.txt")
    with open(meta, "w") as f:
        f.write(";FFMETADATA1\ntitle=Lesson\n\n")
        for i, (title, start) in enumerate(CHAPTERS):
            end = CHAPTERS[i + 1][1] if i + 1 < len(CHAPTERS) else 9.0
            escaped = re.sub(r"([=;#\\\n])", r"\\\1", title)
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={int(start * 1000)}\nEND={int(end * 1000)}\ntitle={escaped}\n")
    movie = os.path.join(root, "Media/Lessons/01 First lesson.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x180:rate=25:duration=9", "-f", "lavfi", "-i", "sine=frequency=440:duration=9",
                    "-i", meta, "-map", "0", "-map", "1", "-map_metadata", "2", "-map_chapters", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-movflags", "+faststart", movie], check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90",
                    "-frames:v", "1", os.path.join(root, "Media/Pictures/board.png")], check=True)
    with open(os.path.join(root, "Media/Secret/hidden.mp4"), "wb") as f:
        f.write(b"secret")

    def package(name, files):
        with open(os.path.join(root, "Packages", name + ".sharingpackage"), "wb") as f:
            plistlib.dump({"name": name, "iOSSmartCopy": "All", "shouldAddiOSDatabaseToPackage": True,
                           "files": files}, f)

    package("Lessons", [{"fileName": "Lessons/01 First lesson.mp4", "title": "First lesson"},
                        {"fileName": "Pictures/board.png", "title": HOSTILE}])
    package("Secret", [{"fileName": "Secret/hidden.mp4", "title": "Secret lesson"}])
    # The database with the movie's chapters goes into the package, first.
    out = subprocess.run([tool, "generate", "Lessons"], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(f"generate failed: {out.stderr}")
    with open(os.path.join(root, "Packages/PackageSharing.index"), "wb") as f:
        when = datetime.datetime(2024, 9, 1)
        plistlib.dump([{"shouldShare": True, "packageName": "Lessons", "lastModified": when},
                       {"shouldShare": False, "packageName": "Secret", "lastModified": when}], f)
    return env, root


def set_accounts(env, on):
    config = os.path.join(env["XDG_CONFIG_HOME"], "Halvena")
    with open(os.path.join(config, "preferences.plist"), "wb") as f:
        plistlib.dump({"enableUsersWhenSharing": on}, f)
    data = os.path.join(env["XDG_DATA_HOME"], "Halvena")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "halvena.userdata"), "wb") as f:
        plistlib.dump([{"name": "Teacher", "userid": "teacher", "password": "chalkboard"}], f)


def start_server(tool, env, root):
    server = subprocess.Popen([tool, "serve", "--port", "0", "--root", root, "--no-announce"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = server.stdout.readline().strip()
    port = re.fullmatch(r"serving .* on port (\d+)", first)
    if not port:
        server.kill()
        raise AssertionError(f"serve printed {first!r}")
    port = port.group(1)
    second = server.stdout.readline().strip()
    check(re.fullmatch(rf"Open http://[^/: ]+:{port}/ in a browser", second) is not None,
          f"serve names no address for a browser: {second!r}")
    return server, int(port)


def start_browser(tmp):
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        sys.exit("chromium and chromium-driver are missing: run scripts/install-deps.sh")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--user-data-dir={os.path.join(tmp, 'chromium-profile')}",
                 "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--disable-extensions", "--no-proxy-server",
                 # Names resolve to nothing: the only peer is the server on 127.0.0.1.
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(flag)
    try:
        # A home of its own too: nothing of the browser lands in the user's.
        home = os.path.join(tmp, "chromium-home")
        os.makedirs(home, exist_ok=True)
        service = Service(driver_path, log_path=os.path.join(tmp, "chromedriver.log"),
                          env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home))
        return webdriver.Chrome(service=service, options=options)
    except WebDriverException as e:
        print(f"skipped: Chromium cannot start on this machine: {e.msg}", flush=True)
        sys.exit(SKIP)


def shoot(browser, shots, name, width, height):
    browser.set_window_size(width, height)
    time.sleep(0.3)  # the new size laid out
    path = os.path.join(shots, name + ".png")
    browser.save_screenshot(path)
    # Fits: nothing wider than the window, text readable without zooming.
    overflow = browser.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
    check(overflow <= 0, f"{name}: the page is {overflow} px wider than the window")
    size = browser.execute_script("return parseFloat(getComputedStyle(document.body).fontSize)")
    check(size >= 16, f"{name}: body text of {size} px")
    return path


def browse(browser, base, shots):
    browser.get(base + "/")
    packages = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "ul.packages a")]
    check(packages == ["Lessons"], f"library lists {packages}")
    check("Secret" not in browser.page_source, "the unshared package shows on the library page")
    check(browser.find_element(By.LINK_TEXT, "Self test").get_attribute("href") == base + "/Packages/.selftest.html",
          "no self-test link")
    shoot(browser, shots, "library-phone", 390, 844)

    browser.find_element(By.LINK_TEXT, "Lessons").click()
    wait_for(lambda: browser.current_url == base + "/library/Lessons/", "the package page")
    titles = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "main li > :is(a:not(.dl), span):not(:has(img))")]
    check(titles == ["Lessons.halvena", "First lesson", HOSTILE], f"package lists {titles}")
    check(browser.title != "pwned" and not browser.find_elements(By.CSS_SELECTOR, "img[src='x']"),
          "a title ran as markup")
    picture = browser.find_element(By.CSS_SELECTOR, "li.pic img")
    wait_for(lambda: browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth", picture),
             "the picture inline")
    downloads = [a.get_attribute("href") for a in browser.find_elements(By.CSS_SELECTOR, "a[download]")]
    check(downloads == [base + "/Databases/Lessons.halvena", base + "/Media/Lessons/01%20First%20lesson.mp4",
                        base + "/Media/Pictures/board.png"], f"download links {downloads}")
    with urllib.request.urlopen(downloads[1]) as r:
        check(r.status == 200 and len(r.read()) > 1000, "the movie's download link")
    shoot(browser, shots, "package-phone", 390, 844)
    shoot(browser, shots, "package-desktop", 1366, 900)
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    background = browser.execute_script("return getComputedStyle(document.body).backgroundColor")
    check(background == "rgb(20, 20, 22)", f"dark preference ignored: {background}")
    shoot(browser, shots, "package-dark-phone", 390, 844)
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    browser.find_element(By.LINK_TEXT, "First lesson").click()
    video = wait_for(lambda: browser.find_elements(By.TAG_NAME, "video"), "the player")[0]
    wait_for(lambda: browser.execute_script("return arguments[0].readyState", video) >= 2, "readyState >= 2")
    browser.execute_script("arguments[0].muted = true; arguments[0].play()", video)
    wait_for(lambda: browser.execute_script("return arguments[0].currentTime", video) > 0.3, "playback to move")
    chapters = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "ol.chapters a")]
    check(chapters == [title for title, _ in CHAPTERS], f"chapters {chapters}")
    for title, start in reversed(CHAPTERS):
        browser.find_element(By.LINK_TEXT, title).click()
        try:
            wait_for(lambda: browser.execute_script(
                "return !arguments[0].seeking && Math.abs(arguments[0].currentTime - arguments[1]) < 1", video, start),
                f"the chapter {title!r} at {start} s", 10)
        except AssertionError as e:
            check(False, f"{e}; at {browser.execute_script('return arguments[0].currentTime', video)}")
    # Without the script a chapter link opens the player at the chapter's time.
    href = browser.find_element(By.LINK_TEXT, "Ending").get_attribute("href")
    browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
    browser.get(href)
    browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
    video = browser.find_element(By.TAG_NAME, "video")
    wait_for(lambda: browser.execute_script("return arguments[0].readyState", video) >= 1, "the player's metadata")
    at = browser.execute_script("return arguments[0].currentTime", video)
    check(abs(at - 6.0) < 1, f"chapter link without the script starts at {at}")
    shoot(browser, shots, "player-phone", 390, 844)
    shoot(browser, shots, "player-desktop", 1366, 900)


def accounts(browser, base, port):
    try:
        urllib.request.urlopen(base + "/")
        check(False, "the library opened without the log-in")
    except urllib.error.HTTPError as e:
        check(e.code == 401 and e.headers.get("WWW-Authenticate", "").startswith('Digest realm="Halvena Secure"'),
              f"without the log-in: {e.code} {e.headers.get('WWW-Authenticate')}")
    browser.get(f"http://teacher:wrong@127.0.0.1:{port}/")
    check("Shared library" not in browser.page_source, "the library opened with a wrong password")
    browser.get(f"http://teacher:chalkboard@127.0.0.1:{port}/")
    check([a.text for a in browser.find_elements(By.CSS_SELECTOR, "ul.packages a")] == ["Lessons"],
          "the library did not open with the right log-in")
    browser.find_element(By.LINK_TEXT, "Lessons").click()
    check("First lesson" in browser.find_element(By.TAG_NAME, "main").text, "the package page behind the log-in")


def main():
    tool, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    with tempfile.TemporaryDirectory(prefix="halvena-web-") as tmp:
        env, root = make_data(tmp, tool)
        browser = start_browser(tmp)
        try:
            for on in (False, True):
                set_accounts(env, on)
                server, port = start_server(tool, env, root)
                try:
                    base = f"http://127.0.0.1:{port}"
                    if on:
                        accounts(browser, base, port)
                    else:
                        browse(browser, base, shots)
                finally:
                    server.terminate()
                    server.wait(timeout=10)
        finally:
            browser.quit()
    print(f"screen grabs in {shots}")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
