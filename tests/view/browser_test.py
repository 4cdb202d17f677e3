"""The page of citsconv-view in a real browser (headless Chromium through
Selenium), used as a person would: keys, slider, a typed number, a click,
a dragged rectangle, the views and colours; a file that grows while the
page is open; and the slope and mean maps, the spectrum's slope and the
bias on a data set shaped like a measurement. Keeps screenshots in
SCREENSHOTS.

    browser_test.py CITSCONV_VIEW CITSCONV_EXAMPLE SCREENSHOTS CHROMIUM CHROMEDRIVER
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from viewer import Viewer

VIEW, EXAMPLE, SCREENSHOTS, CHROMIUM, CHROMEDRIVER = (os.path.abspath(p) for p in sys.argv[1:6])
os.makedirs(SCREENSHOTS, exist_ok=True)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def start_browser(profile):
    options = webdriver.ChromeOptions()
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage",
                     "--window-size=1400,900", "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def text_is(driver, element_id, text, seconds=10):
    try:
        WebDriverWait(driver, seconds).until(lambda d: d.find_element(By.ID, element_id).text == text)
        return True
    except Exception:
        return False


def waits_for(driver, condition, seconds=10):
    """Whether the condition holds within the time: a redraw may take a while on a loaded machine."""
    try:
        WebDriverWait(driver, seconds).until(condition)
        return True
    except Exception:
        return False


def canvas_pixels(driver, canvas_id):
    """The canvas's pixels as a flat list of r, g, b, a."""
    return driver.execute_script(
        "const c = document.getElementById(arguments[0]);"
        "return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);", canvas_id)


def href(link):
    """A link's address; empty where it has none yet."""
    return link.get_attribute("href") or ""


def colours(pixels):
    return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)}


def fetch(viewer, path):
    with urllib.request.urlopen("http://%s%s&token=%s" % (viewer.host, path, viewer.token)) as r:
        return r.read()


def raw_image(viewer, k, minus=None):
    """The image's samples as the interface gives them."""
    data = fetch(viewer, "/api/image?k=%d" % k + ("" if minus is None else "&minus=%d" % minus))
    return [int.from_bytes(data[i:i + 2], "big", signed=minus is not None) for i in range(0, len(data), 2)]


def raw_map(viewer, k, kind, window):
    """The slope or mean map's floats as the interface gives them, NaN where not measured."""
    data = fetch(viewer, "/api/map?k=%d&kind=%s&window=%d" % (k, kind, window))
    return list(struct.unpack("<%df" % (len(data) // 4), data))


def spectrum_csv(viewer, address):
    """The lines of a spectrum's CSV file as dicts of its columns."""
    lines = fetch(viewer, address).decode().strip().split("\n")
    names = lines[0].split(",")
    return [dict(zip(names, line.split(","))) for line in lines[1:]]


MISSING = (208, 32, 111)


def grey_as_drawn(values):
    """What the page draws for the values in grey with their range as contrast: the
    range of the measured ones, and NaN (not measured) in the missing colour."""
    measured = [v for v in values if not math.isnan(v)]
    low, high = (min(measured), max(measured)) if measured else (0, 1)
    if high == low:
        high = low + 1
    return [MISSING if math.isnan(v) else (max(0, min(255, int((v - low) * 255 / (high - low) + 0.5))),) * 3
            for v in values]


def shows_values(driver, values):
    """The canvas holds the values drawn in grey over their range, pixel for pixel."""
    expected = grey_as_drawn(values)
    pixels = canvas_pixels(driver, "image")
    drawn = [tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)]
    wrong = sum(1 for a, b in zip(drawn, expected) if max(abs(x - y) for x, y in zip(a, b)) > 1)
    return len(drawn) == len(expected) and wrong == 0


def shows_image(driver, viewer, k, minus=None):
    """The canvas holds image k (or k minus another) drawn in grey over its range."""
    return shows_values(driver, raw_image(viewer, k, minus))


def offset_of(driver, x, y, columns, rows):
    """The offset from the canvas's centre to the middle of pixel x, y."""
    canvas = driver.find_element(By.ID, "image")
    size = canvas.size
    return (int((x + 0.5) * size["width"] / columns - size["width"] / 2),
            int((y + 0.5) * size["height"] / rows - size["height"] / 2))


def console_errors(driver):
    """The errors logged since the last call: reading the log empties it."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def browse(driver, folder):
    """Steps, clicks and drags on the example data set (64 x 64 pixels, 32 images)."""
    print("browse: keys, slider, typed number, click, drag, views, colours")
    with Viewer(VIEW, folder) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        check(shows_image(driver, viewer, 0), "image 0 drawn as it is")
        check(len(colours(canvas_pixels(driver, "image"))) > 20, "the image is not blank")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "1-first-image.png"))

        body = driver.find_element(By.TAG_NAME, "body")
        for _ in range(3):
            body.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "3"), "three steps with the right arrow key")
        body.send_keys(Keys.ARROW_LEFT)
        check(text_is(driver, "image-number", "2"), "one back with the left arrow key")
        check(shows_image(driver, viewer, 2), "image 2 drawn as it is")
        body.send_keys(Keys.END)
        check(text_is(driver, "image-number", "31"), "End: the last image")

        field = driver.find_element(By.ID, "image-input")
        field.clear()
        field.send_keys("20", Keys.ENTER)
        check(text_is(driver, "image-number", "20"), "typed number 20")
        slider = driver.find_element(By.ID, "slider")
        check(slider.get_attribute("value") == "20" and slider.get_attribute("max") == "31", "slider follows")
        slider.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "21"), "slider stepped with its key")
        ActionChains(driver).move_to_element_with_offset(slider, -slider.size["width"] // 2 + 1, 0).click().perform()
        check(text_is(driver, "image-number", "0"), "slider dragged to its start")
        field.clear()
        field.send_keys("12", Keys.ENTER)
        check(text_is(driver, "image-number", "12") and shows_image(driver, viewer, 12), "image 12 drawn")

        # Hover and click a pixel: its value, its spectrum, its CSV.
        dx, dy = offset_of(driver, 40, 22, 64, 64)
        canvas = driver.find_element(By.ID, "image")
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
        value = raw_image(viewer, 12)[22 * 64 + 40]
        check(driver.find_element(By.ID, "readout").text.startswith("x 40 y 22 value %d" % value),
              "hover readout: %r" % driver.find_element(By.ID, "readout").text)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 40, y 22"), "clicked pixel's spectrum")
        plot = canvas_pixels(driver, "spectrum-plot")
        check((44, 17, 95) in colours(plot) and (255, 45, 45) in colours(plot), "spectrum line and current image drawn")
        link = driver.find_element(By.ID, "download-csv")
        check(href(link).endswith("/api/spectrum?x=40&y=22&window=5") and link.is_displayed(),
              "CSV link: %r" % href(link))
        check(href(driver.find_element(By.ID, "download-tiff")).endswith("/api/image.tif?k=12"),
              "TIFF link")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "2-spectrum.png"))

        # The number was typed just before the click: the keys step the images again, not the field's cursor.
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        check(text_is(driver, "image-number", "13"), "arrow key after a click into the image")
        # The wheel over the field being typed in steps the image and the field alike.
        field.click()
        ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(field), 0, 100).perform()
        check(text_is(driver, "image-number", "12") and field.get_attribute("value") == "12",
              "wheel over the number field: shown %r, field %r" % (
                  driver.find_element(By.ID, "image-number").text, field.get_attribute("value")))

        # Drag a rectangle: the mean spectrum of its pixels.
        sx, sy = offset_of(driver, 5, 6, 64, 64)
        ex, ey = offset_of(driver, 14, 10, 64, 64)
        ActionChains(driver).move_to_element_with_offset(canvas, sx, sy).click_and_hold() \
            .move_to_element_with_offset(canvas, ex, ey).release().perform()
        check(text_is(driver, "spectrum-caption", "Mean spectrum of 10 × 5 pixels from x 5, y 6"),
              "dragged rectangle: %r" % driver.find_element(By.ID, "spectrum-caption").text)
        check(href(driver.find_element(By.ID, "download-csv")).endswith(
            "/api/spectrum?x=5&y=6&width=10&height=5&window=5"), "CSV link of the rectangle")

        # Differences: k + 1 minus k, and k minus another image.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        check(text_is(driver, "image-number", "12"), "conductance view keeps the image number")
        WebDriverWait(driver, 10).until(
            lambda d: href(d.find_element(By.ID, "download-tiff")).endswith("?k=13&minus=12"))
        check(shows_image(driver, viewer, 13, 12), "13 minus 12 drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("minus")
        minus = driver.find_element(By.ID, "minus-input")
        minus.clear()
        minus.send_keys("3", Keys.ENTER)
        WebDriverWait(driver, 10).until(
            lambda d: href(d.find_element(By.ID, "download-tiff")).endswith("?k=12&minus=3"))
        check(shows_image(driver, viewer, 12, 3), "12 minus 3 drawn as it is")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "3-difference.png"))

        Select(driver.find_element(By.ID, "view-mode")).select_by_value("image")
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("viridis")
        Select(driver.find_element(By.ID, "contrast")).select_by_value("percentiles")
        check(waits_for(driver, lambda d: (68, 1, 84) in colours(canvas_pixels(d, "image"))),
              "viridis with percentiles")
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
        text_is(driver, "spectrum-caption", "Spectrum of pixel x 40, y 22")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "4-viridis.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        # The page goes before its viewer does: it would log its next look at the file as a failed request.
        driver.get("about:blank")


def growing(driver, folder):
    """A measurement still running: missing pixels shown apart and counted, then filled in without a reload."""
    print("growing: missing pixels counted, new ones shown without a reload")
    path = os.path.join(folder, "ts1")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) * 3 // 8])
    with Viewer(VIEW, folder) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "missing", "2560 of 4096 pixels not measured in this image"), "missing pixels counted")
        check(waits_for(driver, lambda d: (208, 32, 111) in colours(canvas_pixels(d, "image"))),
              "missing pixels drawn apart")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "5-measuring.png"))
        # A map of pixels not measured: those apart, the contrast from the others.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        check(text_is(driver, "missing", "2560 of 4096 pixels not measured in this map"), "missing pixels of the map")
        check(shows_values(driver, raw_map(viewer, 0, "slope", 5)), "slope map with missing pixels drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("image")
        check(text_is(driver, "missing", "2560 of 4096 pixels not measured in this image"), "back to the image")
        with open(path, "ab") as f:
            f.write(data[len(data) * 3 // 8:])
        check(text_is(driver, "missing", "", seconds=8), "new pixels shown within a few seconds")
        check(waits_for(driver, lambda d: (208, 32, 111) not in colours(canvas_pixels(d, "image"))),
              "no pixel drawn as missing")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)


def count_of(pixels, colour):
    return sum(1 for i in range(0, len(pixels), 4) if tuple(pixels[i:i + 3]) == colour)


def plots_both_curves(driver):
    """The spectrum plot holds the value curve and the slope curve: more pixels of each
    colour than a legend's line has, so that the curves themselves are there."""
    plot = canvas_pixels(driver, "spectrum-plot")
    width = driver.execute_script("return document.getElementById('spectrum-plot').width")
    return count_of(plot, (44, 17, 95)) > width // 4 and count_of(plot, (217, 95, 2)) > width // 4


def hovered_value(driver):
    """The number the hover readout gives, after "x X y Y name"."""
    return float(driver.find_element(By.ID, "readout").text.split()[5])


def close(a, b):
    return abs(a - b) <= 1e-3 * max(abs(a), abs(b), 1e-9)


def set_field(driver, element_id, text):
    """Types over what the field holds, as a person would: without emptying it first
    (clear() would tell the page of an empty field)."""
    field = driver.find_element(By.ID, element_id)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text or Keys.BACKSPACE, Keys.ENTER)


def measurement(driver, folder):
    """Slope and mean maps, the spectrum's slope and the bias, on 48 x 40 pixels with 60 images
    served with --bias -1 1."""
    print("measurement: slope and mean maps, window, spectrum slope, bias in the fields and the address")
    columns, rows = 48, 40
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        # Before any click: the whole image's mean spectrum, its values and its slope.
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-caption").text.startswith(
            "Mean spectrum of the whole image, 48 × 40 pixels")), "whole image's mean spectrum first")
        check(waits_for(driver, plots_both_curves), "value and slope curves plotted")
        link = driver.find_element(By.ID, "download-csv")
        check(href(link).endswith("/api/spectrum?x=0&y=0&width=48&height=40&window=5&bias=-1,1"),
              "CSV link of the whole image: %r" % href(link))
        # The server's bias fills the fields; a sweep of a volt and more is told in volts.
        check([driver.find_element(By.ID, i).get_attribute("value") for i in ("bias-first", "bias-last")]
              == ["-1", "1"], "the server's bias in the fields")
        check(text_is(driver, "image-bias", "· -1.000 V"), "image 0's bias: %r"
              % driver.find_element(By.ID, "image-bias").text)

        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        check(driver.find_element(By.ID, "window").is_displayed(), "window field shown for the slope")
        set_field(driver, "image-input", "30")
        tiff = driver.find_element(By.ID, "download-tiff")
        check(waits_for(driver, lambda d: href(tiff).endswith("/api/map.tif?k=30&kind=slope&window=5")),
              "TIFF link of the slope map: %r" % href(tiff))
        check(tiff.get_attribute("download") == "", "the server names the TIFF file")
        slope5 = raw_map(viewer, 30, "slope", 5)
        check(shows_values(driver, slope5), "slope map of image 30, window 5, drawn as it is")

        # The readout: the slope per volt, 59 steps of 2 V / 59 from -1 V to 1 V.
        canvas = driver.find_element(By.ID, "image")
        dx, dy = offset_of(driver, 20, 15, columns, rows)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
        readout = driver.find_element(By.ID, "readout").text
        check(readout.startswith("x 20 y 15 dI/dV") and "counts/V" in readout
              and close(hovered_value(driver), slope5[15 * columns + 20] * 59 / 2), "slope readout: %r" % readout)

        set_field(driver, "window", "12")
        check(waits_for(driver, lambda d: href(tiff).endswith("window=12")), "window 12 asked for")
        slope12 = raw_map(viewer, 30, "slope", 12)
        check(slope12 != slope5 and shows_values(driver, slope12), "slope map with window 12 drawn as it is")
        check(waits_for(driver, lambda d: href(link).endswith("&window=12&bias=-1,1")),
              "the spectrum's slope follows the window")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("mean")
        check(waits_for(driver, lambda d: href(tiff).endswith("/api/map.tif?k=30&kind=mean&window=12")),
              "mean map asked for")
        check(shows_values(driver, raw_map(viewer, 30, "mean", 12)), "mean map drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")

        # A bias typed in: millivolts, per volt of its own step, and kept in the address.
        set_field(driver, "bias-first", "-0.2")
        set_field(driver, "bias-last", "0.2")
        # Image 30: -0.2 V + 30 * 0.4 V / 59 = 3.39 mV.
        check(text_is(driver, "image-bias", "· 3.4 mV"), "image 30's bias: %r"
              % driver.find_element(By.ID, "image-bias").text)
        check(waits_for(driver, lambda d: href(link).endswith("&window=12&bias=-0.2,0.2")),
              "CSV link with the bias: %r" % href(link))
        check(close(hovered_value(driver), slope12[15 * columns + 20] * 59 / 0.4),
              "slope readout per volt of the new bias: %r" % driver.find_element(By.ID, "readout").text)
        # The panel's readout at image 30 against the CSV file the link gives.
        line = spectrum_csv(viewer, "/api/spectrum?x=0&y=0&width=48&height=40&window=12&bias=-0.2,0.2")[30]
        said = driver.find_element(By.ID, "spectrum-readout").text
        parts = said.replace(",", " ").split()
        check(said.startswith("image 30 · 3.4 mV:") and "counts/V" in said
              and close(float(parts[parts.index("value") + 1]), float(line["value"]))
              and close(float(parts[parts.index("dI/dV") + 1]), float(line["slope_per_V"])),
              "spectrum readout %r against %r" % (said, line))
        check("token=%s" % viewer.token in driver.current_url and driver.current_url.endswith("bias=-0.2,0.2"),
              "bias kept in the address: %r" % driver.current_url)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 15"), "clicked pixel's spectrum")
        check(waits_for(driver, plots_both_curves), "value and slope curves of the pixel")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "6-slope-bias.png"))

        # The address's bias wins over the server's after a reload.
        driver.refresh()
        check(text_is(driver, "image-bias", "· -200.0 mV"), "bias kept after a reload: %r"
              % driver.find_element(By.ID, "image-bias").text)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-readout").text.startswith("image 0 · -200.0 mV:")),
              "the spectrum's readout in mV after a reload")

        # A bias that is none: told, and neither used nor kept.
        for first, last in (("-0.2", "abc"), ("0.1", "0.10"), ("", "0.2")):
            set_field(driver, "bias-first", first)
            set_field(driver, "bias-last", last)
            message = driver.find_element(By.ID, "bias-message")
            check(message.is_displayed() and message.text != "" and text_is(driver, "image-bias", ""),
                  "no bias from %r, %r: message %r" % (first, last, message.text))
        check(driver.current_url.endswith("bias=-0.2,0.2"), "the address keeps the last bias")
        # Both fields emptied: no bias, which a reload keeps too (no falling back to the server's).
        set_field(driver, "bias-last", "")
        check(not driver.find_element(By.ID, "bias-message").is_displayed(), "empty fields are no mistake")
        driver.refresh()
        check(text_is(driver, "image-number", "0") and driver.find_element(By.ID, "image-bias").text == ""
              and driver.find_element(By.ID, "bias-first").get_attribute("value") == "",
              "no bias after a reload: %r" % driver.current_url)
        driver.save_screenshot(os.path.join(SCREENSHOTS, "7-no-bias.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


with tempfile.TemporaryDirectory(prefix="citsconv-view-browser-") as scratch:
    folder = os.path.join(scratch, "data")
    subprocess.run([EXAMPLE, folder], check=True, stdout=subprocess.DEVNULL)
    measured = os.path.join(scratch, "measurement")
    subprocess.run([EXAMPLE, "--size", "48", "40", "60", "--measurement", measured], check=True, stdout=subprocess.DEVNULL)
    driver = start_browser(os.path.join(scratch, "profile"))
    try:
        browse(driver, folder)
        growing(driver, folder)
        measurement(driver, measured)
    finally:
        driver.quit()
print("%d failures; screenshots in %s" % (len(failures), SCREENSHOTS))
sys.exit(1 if failures else 0)
