"""The page of citsconv-view in a real browser (headless Chromium through
Selenium), used as a person would: keys, slider, a typed number, a click,
a dragged rectangle, the views and colours; a file that grows while the
page is open; the slope and mean maps, the spectrum's slope and the bias
on a data set shaped like a measurement; the token (out of the address,
kept for reloads, in a header only), downloads, the reading progress and
the problems told when the token or the viewer is missing; line cuts,
kept spectra and the Fourier view against what the interface gives; the
page's state set in its store, followed by the panels that read it; a
sweep downwards drawn as the same sweep upwards; the scan size, typed in
or the server's, and lengths and frequencies in nm; the contrasts and colour
maps of each panel; the page's state in its address, Back and Forward; the
spectrum plot under the mouse; the Fourier view's window, symmetry and
mirror, the dispersion cut along a line drawn on it, the peak and gap maps.
Keeps screenshots in SCREENSHOTS.

    browser_test.py CITSCONV_VIEW CITSCONV_EXAMPLE SCREENSHOTS CHROMIUM CHROMEDRIVER [PART...]

with PART the names of the parts to run (browse, downward_sweep, ...), else all.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from xml.etree import ElementTree

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.mouse_button import MouseButton
from selenium.webdriver.common.by import By
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from viewer import DataSet, Viewer

VIEW, EXAMPLE, SCREENSHOTS, CHROMIUM, CHROMEDRIVER = (os.path.abspath(p) for p in sys.argv[1:6])
os.makedirs(SCREENSHOTS, exist_ok=True)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def start_browser(profile, preferences=None):
    options = webdriver.ChromeOptions()
    if preferences:
        options.add_experimental_option("prefs", preferences)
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


def address_query(driver):
    """The page's address's query as a dict (every value as written, empty ones too)."""
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(driver.current_url).query, keep_blank_values=True))


def download_address(button):
    """The interface address a download button fetches (without the token); empty before it has one."""
    return button.get_attribute("data-address") or ""


# Records what the page saves and asks for instead of letting the browser
# save it: each Blob given an object address, with the name of the <a
# download> clicked for it; and every address fetched.
RECORDER = """
if (!window.recorded) {
  window.recorded = { saved: [], fetched: [] };
  const create = URL.createObjectURL;
  URL.createObjectURL = (blob) => {
    const address = create.call(URL, blob);
    window.recorded.saved.push({ blob, address, name: null });
    return address;
  };
  HTMLAnchorElement.prototype.click = function () {
    const file = window.recorded.saved.find((f) => f.address === this.href);
    if (file) { file.name = this.download; file.inDocument = document.body.contains(this); }
  };
  const original = window.fetch;
  window.fetch = (address, options) => {
    window.recorded.fetched.push({ address: String(address), token: new Headers(options?.headers).get('X-Citsconv-Token') });
    return original(address, options);
  };
}
window.recorded.saved = [];
"""


def record_downloads(driver):
    driver.execute_script(RECORDER)


def saved_file(driver, seconds=10):
    """The last file the page saved since record_downloads: {name, data (bytes)}, or None."""
    if not waits_for(driver, lambda d: d.execute_script(
            "return window.recorded.saved.some((f) => f.name !== null)"), seconds):
        return None
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const file = window.recorded.saved.filter((f) => f.name !== null).pop();"
        "file.blob.arrayBuffer().then((b) => done({ name: file.name, inDocument: file.inDocument,"
        "  data: Array.from(new Uint8Array(b)) }));")
    found["data"] = bytes(found["data"])
    return found


def colours(pixels):
    return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)}


def fetch(viewer, path):
    with urllib.request.urlopen("http://%s%s&token=%s" % (viewer.host, path, viewer.token)) as r:
        return r.read()


def raw_image(viewer, k, minus=None):
    """The image's samples as the interface gives them."""
    data = fetch(viewer, "/api/image?k=%d" % k + ("" if minus is None else "&minus=%d" % minus))
    return [int.from_bytes(data[i:i + 2], "big", signed=minus is not None) for i in range(0, len(data), 2)]


def raw_map(viewer, k, kind, window, bias=None):
    """The slope or mean map's floats as the interface gives them (asked with the bias "FIRST,LAST"
    where given), NaN where not measured."""
    data = fetch(viewer, "/api/map?k=%d&kind=%s&window=%d" % (k, kind, window) + ("&bias=" + bias if bias else ""))
    return list(struct.unpack("<%df" % (len(data) // 4), data))


def spectrum_csv(viewer, address):
    """The lines of a spectrum's CSV file as dicts of its columns."""
    lines = fetch(viewer, address).decode().strip().split("\n")
    names = lines[0].split(",")
    return [dict(zip(names, line.split(","))) for line in lines[1:]]


MISSING = (208, 32, 111)


def contrast_ends(values, contrast):
    """The ends of the colours for the measured values: their 1st and 99th percentile, their range,
    or symmetric about zero to the 99th percentile of their sizes."""
    measured = sorted(v for v in values if not math.isnan(v))
    if not measured:
        return (-1, 1) if contrast == "symmetric" else (0, 1)

    def at(ordered, share):
        place = share * (len(ordered) - 1)
        return ordered[math.floor(place) if share < 0.5 else math.ceil(place)]

    if contrast == "symmetric":
        size = at(sorted(abs(v) for v in measured), 0.99)
        return (-size, size) if size > 0 else (-1, 1)
    low, high = (measured[0], measured[-1]) if contrast == "range" else (at(measured, 0.01), at(measured, 0.99))
    return (low, high) if high > low else (low, low + 1)


def grey_as_drawn(values, contrast="percentiles"):
    """What the page draws for the values in grey with the contrast (a name, or the ends): values
    beyond the ends in the end's colour, and NaN (not measured) in the missing colour."""
    low, high = contrast if isinstance(contrast, tuple) else contrast_ends(values, contrast)
    return [MISSING if math.isnan(v) else (max(0, min(255, int((v - low) * 255 / (high - low) + 0.5))),) * 3
            for v in values]


def shows_values(driver, values, canvas_id="image", size=None, contrast="percentiles"):
    """The canvas holds the values drawn in grey with the contrast, pixel for pixel (and is
    size = (width, height) canvas pixels where given)."""
    if size is not None and driver.execute_script(
            "const c = document.getElementById(arguments[0]); return [c.width, c.height]", canvas_id) != list(size):
        return False
    expected = grey_as_drawn(values, contrast)
    pixels = canvas_pixels(driver, canvas_id)
    drawn = [tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)]
    wrong = sum(1 for a, b in zip(drawn, expected) if max(abs(x - y) for x, y in zip(a, b)) > 1)
    return len(drawn) == len(expected) and wrong == 0


def shows_image(driver, viewer, k, minus=None, contrast="percentiles"):
    """The canvas holds image k (or k minus another) drawn in grey with the contrast."""
    return shows_values(driver, raw_image(viewer, k, minus), contrast=contrast)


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
        check(download_address(link).endswith("/api/spectrum?x=40&y=22&window=5") and link.is_displayed(),
              "CSV download: %r" % download_address(link))
        check(download_address(driver.find_element(By.ID, "download-tiff")).endswith("/api/image.tif?k=12"),
              "TIFF download")
        # A spectrum's CSV file has no name from the server: the page names it.
        record_downloads(driver)
        link.click()
        saved = saved_file(driver)
        check(saved is not None and saved["name"] == "ts1_x40_y22.csv"
              and saved["data"] == fetch(viewer, "/api/spectrum?x=40&y=22&window=5"),
              "spectrum saved as its CSV file: %r" % (saved and saved["name"]))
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
        check(download_address(driver.find_element(By.ID, "download-csv")).endswith(
            "/api/spectrum?x=5&y=6&width=10&height=5&window=5"), "CSV download of the rectangle")

        # Differences: k + 1 minus k, and k minus another image, symmetric about zero at first.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        check(text_is(driver, "image-number", "12"), "conductance view keeps the image number")
        WebDriverWait(driver, 10).until(
            lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith("?k=13&minus=12"))
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("grey")
        check(shows_image(driver, viewer, 13, 12, "symmetric"), "13 minus 12 drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("minus")
        minus = driver.find_element(By.ID, "minus-input")
        minus.clear()
        minus.send_keys("3", Keys.ENTER)
        WebDriverWait(driver, 10).until(
            lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith("?k=12&minus=3"))
        check(shows_image(driver, viewer, 12, 3, "symmetric"), "12 minus 3 drawn as it is")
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


SHOWN = (44, 17, 95)


def plots_both_curves(driver):
    """The spectrum plot holds the value curve and the slope curve, both in the colour of the
    spectrum shown: more pixels of it than a legend's line has, so that the curves are there."""
    plot = canvas_pixels(driver, "spectrum-plot")
    width = driver.execute_script("return document.getElementById('spectrum-plot').width")
    return count_of(plot, SHOWN) > width // 2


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
        check(download_address(link).endswith("/api/spectrum?x=0&y=0&width=48&height=40&window=5&bias=-1,1"),
              "CSV download of the whole image: %r" % download_address(link))
        # The server's bias fills the fields; a sweep of a volt and more is told in volts.
        check([driver.find_element(By.ID, i).get_attribute("value") for i in ("bias-first", "bias-last")]
              == ["-1", "1"], "the server's bias in the fields")
        check(text_is(driver, "image-bias", "· -1.000 V"), "image 0's bias: %r"
              % driver.find_element(By.ID, "image-bias").text)

        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        check(driver.find_element(By.ID, "window").is_displayed(), "window field shown for the slope")
        set_field(driver, "image-input", "30")
        tiff = driver.find_element(By.ID, "download-tiff")
        # The page's bias goes with every slope map it asks for, and with every file: the server's here.
        check(waits_for(driver, lambda d: download_address(tiff).endswith(
            "/api/map.tif?k=30&kind=slope&window=5&bias=-1,1")), "TIFF download of the slope map: %r" % download_address(tiff))
        # Downloaded through the page: fetched with the token in its header, saved under the server's name.
        record_downloads(driver)
        tiff.click()
        saved = saved_file(driver)
        check(saved is not None and saved["name"] == "tz1_slope5_30-30.tif"
              and saved["data"] == fetch(viewer, "/api/map.tif?k=30&kind=slope&window=5&bias=-1,1"),
              "slope map saved as its TIFF file: %r" % (saved and saved["name"]))
        slope5 = raw_map(viewer, 30, "slope", 5, "-1,1")
        check(shows_values(driver, slope5), "slope map of image 30, window 5, drawn as it is")

        # The readout: the slope per volt, as the server gives it.
        canvas = driver.find_element(By.ID, "image")
        dx, dy = offset_of(driver, 20, 15, columns, rows)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
        readout = driver.find_element(By.ID, "readout").text
        check(readout.startswith("x 20 y 15 dI/dV") and "counts/V" in readout
              and close(hovered_value(driver), slope5[15 * columns + 20]), "slope readout: %r" % readout)

        set_field(driver, "window", "12")
        check(waits_for(driver, lambda d: download_address(tiff).endswith("window=12&bias=-1,1")), "window 12 asked for")
        slope12 = raw_map(viewer, 30, "slope", 12, "-1,1")
        check(slope12 != slope5 and shows_values(driver, slope12), "slope map with window 12 drawn as it is")
        check(waits_for(driver, lambda d: download_address(link).endswith("&window=12&bias=-1,1")),
              "the spectrum's slope follows the window")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("mean")
        check(waits_for(driver, lambda d: download_address(tiff).endswith("/api/map.tif?k=30&kind=mean&window=12&bias=-1,1")),
              "mean map asked for")
        check(shows_values(driver, raw_map(viewer, 30, "mean", 12)), "mean map drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")

        # A bias typed in: millivolts, per volt of its own step, and kept in the address.
        set_field(driver, "bias-first", "-0.2")
        set_field(driver, "bias-last", "0.2")
        # Image 30: -0.2 V + 30 * 0.4 V / 59 = 3.39 mV.
        check(text_is(driver, "image-bias", "· 3.4 mV"), "image 30's bias: %r"
              % driver.find_element(By.ID, "image-bias").text)
        check(waits_for(driver, lambda d: download_address(link).endswith("&window=12&bias=-0.2,0.2")),
              "CSV download with the bias: %r" % download_address(link))
        slope12 = raw_map(viewer, 30, "slope", 12, "-0.2,0.2")
        check(waits_for(driver, lambda d: download_address(tiff).endswith("/api/map.tif?k=30&kind=slope&window=12&bias=-0.2,0.2"))
              and waits_for(driver, lambda d: shows_values(d, slope12))
              and close(hovered_value(driver), slope12[15 * columns + 20]),
              "slope readout per volt of the new bias: %r" % driver.find_element(By.ID, "readout").text)
        # The panel's readout at image 30 against the CSV file the link gives.
        line = spectrum_csv(viewer, "/api/spectrum?x=0&y=0&width=48&height=40&window=12&bias=-0.2,0.2")[30]
        said = driver.find_element(By.ID, "spectrum-readout").text
        parts = said.replace(",", " ").split()
        check(said.startswith("image 30 · 3.4 mV:") and "counts/V" in said
              and close(float(parts[parts.index("value") + 1]), float(line["value"]))
              and close(float(parts[parts.index("dI/dV") + 1]), float(line["slope_per_V"])),
              "spectrum readout %r against %r" % (said, line))
        check("token" not in driver.current_url and address_query(driver)["bias"] == "-0.2,0.2",
              "bias kept in the address, the token not: %r" % driver.current_url)
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 15"), "clicked pixel's spectrum")
        check(waits_for(driver, plots_both_curves), "value and slope curves of the pixel")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "6-slope-bias.png"))

        # The address's bias wins over the server's after a reload.
        driver.refresh()
        check(text_is(driver, "image-bias", "· 3.4 mV"), "bias kept after a reload: %r"
              % driver.find_element(By.ID, "image-bias").text)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-readout").text.startswith("image 30 · 3.4 mV:")),
              "the spectrum's readout in mV after a reload")

        # A bias that is none: told, and neither used nor kept.
        for first, last in (("-0.2", "abc"), ("0.1", "0.10"), ("", "0.2")):
            set_field(driver, "bias-first", first)
            set_field(driver, "bias-last", last)
            message = driver.find_element(By.ID, "bias-message")
            check(message.is_displayed() and message.text != "" and text_is(driver, "image-bias", ""),
                  "no bias from %r, %r: message %r" % (first, last, message.text))
        check(address_query(driver)["bias"] == "", "the address says none too: %r" % driver.current_url)
        # Both fields emptied: no bias, which a reload keeps too (no falling back to the server's).
        set_field(driver, "bias-last", "")
        check(not driver.find_element(By.ID, "bias-message").is_displayed(), "empty fields are no mistake")
        driver.refresh()
        check(text_is(driver, "image-number", "30") and driver.find_element(By.ID, "image-bias").text == ""
              and driver.find_element(By.ID, "bias-first").get_attribute("value") == "",
              "no bias after a reload: %r" % driver.current_url)
        # No bias over the server's: asked for as none, slopes per image step.
        tiff = driver.find_element(By.ID, "download-tiff")
        check(waits_for(driver, lambda d: download_address(tiff).endswith("/api/map.tif?k=30&kind=slope&window=12&bias=")),
              "slope map without a bias: %r" % download_address(tiff))
        ActionChains(driver).move_to_element_with_offset(driver.find_element(By.ID, "image"), dx, dy).perform()
        readout = driver.find_element(By.ID, "readout").text
        check(readout.startswith("x 20 y 15 slope") and "counts/image" in readout
              and close(hovered_value(driver), raw_map(viewer, 30, "slope", 12)[15 * columns + 20] * 2 / 59),
              "slope readout per image step: %r" % readout)
        driver.save_screenshot(os.path.join(SCREENSHOTS, "7-no-bias.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


def problem_text(driver):
    """What the problem box says; empty while it is hidden."""
    box = driver.find_element(By.ID, "problem")
    return box.text if box.is_displayed() else ""


# Image answers held back for 1.5 s, and the progress answered with a pass 42 % done, counting the asks.
SLOW_IMAGES = """
window.fetchBeforeSlow = window.fetch;
window.progressAsked = 0;
window.fetch = async (address, options) => {
  if (String(address).startsWith('/api/progress')) {
    window.progressAsked += 1;
    return new Response('{"passes":[{"kind":"images","first":0,"last":31,"done":0.42,"ahead":false}]}',
                        { headers: { 'Content-Type': 'application/json' } });
  }
  const answer = await window.fetchBeforeSlow(address, options);
  if (String(address).startsWith('/api/image?')) {
    await new Promise((resolve) => setTimeout(resolve, 1500));
  }
  return answer;
};
"""


def access(driver, folder):
    """The token taken out of the address and kept for reloads, sent in a header and never in an
    address; a download; what the page says without a token, without its viewer and with a viewer of
    another token; the reading progress while an image waits."""
    print("access: token out of the address, reloads, downloads, progress, problems told")
    with Viewer(VIEW, folder) as viewer:
        driver.get("http://%s/?bias=-1,1&token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0") and shows_image(driver, viewer, 0), "image 0 drawn with the token")
        check(driver.current_url == "http://%s/?bias=-1,1" % viewer.host,
              "the token taken out of the address, the bias left: %r" % driver.current_url)
        check(problem_text(driver) == "", "no problem told: %r" % problem_text(driver))
        driver.refresh()
        check(text_is(driver, "image-number", "0") and shows_image(driver, viewer, 0)
              and driver.find_element(By.ID, "image-bias").text == "· -1.000 V",
              "a reload works with the token the tab kept")

        record_downloads(driver)
        body = driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "1") and waits_for(
            driver, lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith("?k=1&bias=-1,1")),
            "image 1, its file with the page's bias")
        driver.find_element(By.ID, "download-tiff").click()
        saved = saved_file(driver)
        check(saved is not None and saved["name"] == "tz1_1.tif" and saved["data"] == fetch(viewer, "/api/image.tif?k=1&bias=-1,1"),
              "image 1 saved as its TIFF file: %r" % (saved and saved["name"]))
        fetched = driver.execute_script("return window.recorded.fetched")
        check(fetched and all("token" not in f["address"] and f["token"] == viewer.token for f in fetched),
              "every request carries the token in its header, none in its address: %r" % fetched[:3])

        # An image that takes its time: the progress is asked for and shown while it waits, and only then.
        driver.execute_script(SLOW_IMAGES)
        body.send_keys(Keys.ARROW_RIGHT)
        progress = driver.find_element(By.ID, "progress")
        check(waits_for(driver, lambda d: progress.is_displayed() and progress.text == "Reading the file… 42 %", 3),
              "reading progress shown: %r" % progress.text)
        check(text_is(driver, "image-number", "2") and waits_for(driver, lambda d: not progress.is_displayed(), 3),
              "progress gone once the image is drawn")
        asked = driver.execute_script("return window.progressAsked")
        time.sleep(0.6)
        check(asked >= 3 and driver.execute_script("return window.progressAsked") == asked,
              "progress asked for while waiting (%d times), not after" % asked)
        driver.execute_script("window.fetch = window.fetchBeforeSlow")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)

        # A tab of its own, opened without the token: no token kept either.
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get("http://%s/" % viewer.host)
        check(waits_for(driver, lambda d: "open the address that citsconv-view printed, with its token"
                        in problem_text(d)), "no token told: %r" % problem_text(driver))
        check(driver.find_element(By.ID, "image-number").text == "", "nothing shown without a token")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "8-no-token.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.close()
        driver.switch_to.window(first)

        # The viewer gone, then started again on its port with a new token.
        port = viewer.port
        status, errors = viewer.stop()
        check(status == 0, "viewer ended: %d %r" % (status, errors))
    check(waits_for(driver, lambda d: "The viewer is not running" in problem_text(d), 8),
          "viewer gone told: %r" % problem_text(driver))
    with Viewer(VIEW, folder, extra=("--no-browser", "--port", str(port))):
        check(waits_for(driver, lambda d: "token is not (any more) the viewer's" in problem_text(d)
                        and "not running" not in problem_text(d), 8),
              "another token told: %r" % problem_text(driver))
        driver.save_screenshot(os.path.join(SCREENSHOTS, "9-token-refused.png"))
        # The refused and failed requests are logged; that is all there is.
        console_errors(driver)
        driver.get("about:blank")


def blocked_storage(folder, profile):
    """A browser that keeps no session storage for the site: the page works, says that a reload
    will lose the token, and after a reload that it has none."""
    print("blocked storage: the page works until reloaded, and says so")
    driver = start_browser(profile, {"profile.default_content_setting_values.cookies": 2})
    try:
        with Viewer(VIEW, folder) as viewer:
            driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
            check(text_is(driver, "image-number", "0") and shows_image(driver, viewer, 0),
                  "image 0 drawn without session storage")
            check("session storage" in problem_text(driver) and "token" not in driver.current_url,
                  "storage blocked told: %r" % problem_text(driver))
            driver.refresh()
            check(waits_for(driver, lambda d: "with its token" in problem_text(d)),
                  "no token after a reload: %r" % problem_text(driver))
            errors = console_errors(driver)
            check(errors == [], "console errors: %r" % errors)
            driver.get("about:blank")
    finally:
        driver.quit()


def drag(driver, start, end, columns, rows):
    """A drag on the image from pixel start to pixel end."""
    canvas = driver.find_element(By.ID, "image")
    sx, sy = offset_of(driver, *start, columns, rows)
    ex, ey = offset_of(driver, *end, columns, rows)
    ActionChains(driver).move_to_element_with_offset(canvas, sx, sy).click_and_hold() \
        .move_to_element_with_offset(canvas, ex, ey).release().perform()


def floats(data):
    return list(struct.unpack("<%df" % (len(data) // 4), data))


def red_marks_at(driver, canvas_id):
    """The mean x in CSS pixels of the current image's red mark on the canvas, or None."""
    return driver.execute_script("""
        const c = document.getElementById(arguments[0]);
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let sum = 0, count = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i] === 255 && d[i + 1] === 45 && d[i + 2] === 45) { sum += (i / 4) % c.width; count += 1; }
        }
        return count ? (sum / count + 0.5) * c.clientWidth / c.width : null;""", canvas_id)


def line_cut(driver, folder):
    """A line drawn on the image (48 x 40 pixels, 60 images, served with --bias -1 1): its cut as the
    interface gives it, for the view's values, slopes and window; the readout; the mark of the current
    image; a downward sweep; a one-point line; the TIFF file."""
    print("line cut: drawn, as the interface gives it, following the view, the image and the bias")
    columns, rows, images = 48, 40, 60
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        status, headers, body = viewer.request("/api/linecut?x0=5&y0=30&x1=40&y1=8")
        points = max(40 - 5, 30 - 8) + 1
        check(status == 200 and headers.get("x-points") == str(points), "X-Points of the line: %r" % headers.get("x-points"))
        values = floats(body)
        check(waits_for(driver, lambda d: shows_values(d, values, "linecut", (images, points))),
              "the cut drawn as the interface gives it, a row per point, a column per image")
        check(text_is(driver, "linecut-caption", "(5, 30) → (40, 8), 36 points"),
              "caption: %r" % driver.find_element(By.ID, "linecut-caption").text)
        # The line over the image, between its ends' pixel centres.
        ends = driver.execute_script(
            "const l = document.querySelector('#overlay line'); const s = document.getElementById('image').clientWidth / 48;"
            "return [l.x1, l.y1, l.x2, l.y2].map((a) => a.baseVal.value / s - 0.5)")
        check(all(abs(a - b) < 0.01 for a, b in zip(ends, (5, 30, 40, 8))), "the line drawn over the image: %r" % ends)

        # The readout of point 10 in image 20: where the server took that point, and its value.
        cut = driver.find_element(By.ID, "linecut")
        size = cut.size
        ActionChains(driver).move_to_element_with_offset(
            cut, int(20.5 * size["width"] / images - size["width"] / 2),
            int(10.5 * size["height"] / points - size["height"] / 2)).perform()
        x, y = 5 + math.floor(10 * 35 / 35 + 0.5), 30 + math.floor(10 * -22 / 35 + 0.5)
        spectrum = spectrum_csv(viewer, "/api/spectrum?x=%d&y=%d" % (x, y))
        readout = driver.find_element(By.ID, "linecut-readout").text
        check(readout.startswith("point 10 at x %d y %d" % (x, y)) and "image 20 ·" in readout
              and readout.endswith("value %d" % values[10 * images + 20])
              and spectrum[20]["value"] == "%d" % values[10 * images + 20],
              "cut readout: %r" % readout)

        # The mark of the current image moves with it.
        left = driver.execute_script("return document.getElementById('linecut').offsetLeft")
        for k in (10, 40):
            set_field(driver, "image-input", str(k))
            expected = left + (k + 0.5) * size["width"] / images
            check(waits_for(driver, lambda d: abs((red_marks_at(d, "linecut-axes") or 0) - expected) < 2),
                  "mark of image %d at %.1f: %r" % (k, expected, red_marks_at(driver, "linecut-axes")))

        # The slope view's cut, and its window.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        # Slopes per volt, asked for with the page's bias (here the server's).
        slopes = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8&kind=slope&window=5&bias=-1,1"))
        check(waits_for(driver, lambda d: shows_values(d, slopes, "linecut", (images, points))), "the cut of slopes")
        set_field(driver, "window", "8")
        slopes8 = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8&kind=slope&window=8&bias=-1,1"))
        check(slopes8 != slopes and waits_for(driver, lambda d: shows_values(d, slopes8, "linecut", (images, points))),
              "the cut of slopes over the new window")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "10-line-cut.png"))
        record_downloads(driver)
        driver.find_element(By.ID, "download-linecut").click()
        saved = saved_file(driver)
        check(saved is not None and saved["name"] == "tz1_linecut_5-30_40-8_slope8.tif"
              and saved["data"] == fetch(viewer, "/api/linecut.tif?x0=5&y0=30&x1=40&y1=8&kind=slope&window=8&bias=-1,1"),
              "the cut saved as its TIFF file: %r" % (saved and saved["name"]))

        # A downward sweep: the last image left, so that the bias rises to the right, and the
        # colours those of the slopes per volt.
        set_field(driver, "bias-first", "1")
        set_field(driver, "bias-last", "-1")
        down = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8&kind=slope&window=8&bias=1,-1"))
        turned = [down[i * images + images - 1 - j] for i in range(points) for j in range(images)]
        check(waits_for(driver, lambda d: shows_values(d, turned, "linecut", (images, points))),
              "a downward sweep drawn last image first, by the slopes per volt")
        # A click: a line of one point.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("image")
        drag(driver, (7, 7), (7, 7), columns, rows)
        single = floats(fetch(viewer, "/api/linecut?x0=7&y0=7&x1=7&y1=7"))
        check(waits_for(driver, lambda d: shows_values(d, single[::-1], "linecut", (images, 1))), "a one-point cut")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


PALETTE = [(31, 119, 180), (44, 160, 44), (148, 103, 189)]


def kept_names(driver):
    return [item.find_elements(By.TAG_NAME, "span")[1].text
            for item in driver.find_elements(By.CSS_SELECTOR, "#kept li")]


def mark_colours(driver):
    """The colours of the kept spectra's marks over the image."""
    return set(driver.execute_script(
        "return Array.from(document.querySelectorAll('#overlay rect'), (r) => r.getAttribute('stroke'))")) - {"#fff"}


def kept_spectra(driver, folder):
    """Spectra kept: listed, plotted and marked in their colours, removed, saved together as CSV."""
    print("kept spectra: listed, plotted, marked, removed, saved as one CSV file")
    columns, rows = 48, 40
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-caption").text.startswith(
            "Mean spectrum of the whole image")), "whole image's mean spectrum first")
        keep = driver.find_element(By.ID, "keep-spectrum")
        for (x, y) in ((10, 12), (30, 25)):
            drag(driver, (x, y), (x, y), columns, rows)
            check(text_is(driver, "spectrum-caption", "Spectrum of pixel x %d, y %d" % (x, y)), "pixel %d, %d" % (x, y))
            keep.click()
        drag(driver, (5, 6), (14, 10), columns, rows)
        check(text_is(driver, "spectrum-caption", "Mean spectrum of 10 × 5 pixels from x 5, y 6"), "rectangle")
        keep.click()
        names = ["x10 y12", "x30 y25", "x5-14 y6-10 mean"]
        check(kept_names(driver) == names, "kept list: %r" % kept_names(driver))
        check(not keep.is_enabled(), "the spectrum shown is kept already")
        plot = canvas_pixels(driver, "spectrum-plot")
        width = driver.execute_script("return document.getElementById('spectrum-plot').width")
        check(all(count_of(plot, colour) > width // 4 for colour in PALETTE),
              "kept curves plotted in their colours: %r" % [count_of(plot, c) for c in PALETTE])
        check(mark_colours(driver) == {"#1f77b4", "#2ca02c", "#9467bd"}, "marks: %r" % mark_colours(driver))

        # Every spectrum shown in one file: the current one first, then the kept ones.
        drag(driver, (20, 20), (20, 20), columns, rows)
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 20"), "pixel 20, 20")
        record_downloads(driver)
        driver.find_element(By.ID, "download-spectra").click()
        saved = saved_file(driver)
        lines = saved["data"].decode().strip().split("\n") if saved else [""]
        places = ["x20 y20"] + names
        measures = ("value", "slope", "slope_per_V")
        check(saved is not None and saved["name"] == "ts1_spectra.csv"
              and lines[0] == ",".join(["image", "bias_V"] + ["%s %s" % (p, m) for p in places for m in measures] + ["window"]),
              "spectra CSV: %r" % lines[0])
        queries = ["x=20&y=20", "x=10&y=12", "x=30&y=25", "x=5&y=6&width=10&height=5"]
        each = [spectrum_csv(viewer, "/api/spectrum?%s&window=5&bias=-1,1" % q) for q in queries]
        expected = [",".join([each[0][k]["image"], each[0][k]["bias_V"]] + [t[k][m] for t in each for m in measures] + ["5"])
                    for k in range(len(each[0]))]
        check(lines[1:] == expected, "spectra CSV's values as the interface writes them: %r" % lines[1:3])
        # The window the slopes are taken over, and without a bias no slope per volt.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("mean")
        set_field(driver, "window", "9")
        set_field(driver, "bias-first", "")
        set_field(driver, "bias-last", "")
        record_downloads(driver)
        driver.find_element(By.ID, "download-spectra").click()
        saved = saved_file(driver)
        lines = saved["data"].decode().strip().split("\n") if saved else [""]
        table = [dict(zip(lines[0].split(","), line.split(","))) for line in lines[1:]]
        each = spectrum_csv(viewer, "/api/spectrum?x=5&y=6&width=10&height=5&window=9")
        check(lines[0] == ",".join(["image"] + ["%s %s" % (p, m) for p in places for m in ("value", "slope")] + ["window"])
              and [row["x5-14 y6-10 mean slope"] for row in table] == [row["slope"] for row in each]
              and all(row["window"] == "9" for row in table),
              "spectra CSV without a bias, window 9: %r" % lines[:2])
        set_field(driver, "bias-first", "-1")
        set_field(driver, "bias-last", "1")

        # Removed: gone from the list, the plot and the image; its colour free for the next.
        driver.find_elements(By.CSS_SELECTOR, "#kept li button")[1].click()
        check(kept_names(driver) == [names[0], names[2]], "one removed: %r" % kept_names(driver))
        check(count_of(canvas_pixels(driver, "spectrum-plot"), PALETTE[1]) == 0
              and mark_colours(driver) == {"#1f77b4", "#9467bd"}, "its curve and mark gone")
        keep.click()
        check(kept_names(driver) == [names[0], names[2], "x20 y20"] and mark_colours(driver) == {"#1f77b4", "#2ca02c", "#9467bd"},
              "the freed colour taken again")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "11-kept-spectra.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


def log_scaled(magnitudes):
    """The Fourier view's values as the page draws them: log10(|F| + a millionth of the largest)."""
    largest = max((abs(m) for m in magnitudes if not math.isnan(m)), default=0)
    floor = largest * 1e-6 if largest > 0 else 1
    return [m if math.isnan(m) else math.log10(abs(m) + floor) for m in magnitudes]


def fourier(driver, folder):
    """The Fourier view of the map shown: log-scaled as the interface gives it, following the steps,
    the difference view and the slope view; the frequency readout."""
    print("fourier: the map's transform, following the image and the view; frequency readout")
    columns, rows = 48, 40
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        set_field(driver, "image-input", "10")
        check(text_is(driver, "image-number", "10"), "image 10")
        driver.find_element(By.ID, "show-fourier").click()
        magnitudes = floats(fetch(viewer, "/api/fourier?k=10"))
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(magnitudes), "fourier", (columns, rows))),
              "Fourier view of image 10 drawn as the interface gives it")
        before = canvas_pixels(driver, "fourier")
        body = driver.find_element(By.TAG_NAME, "body")
        for _ in range(3):
            body.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "13"), "stepped to image 13")
        magnitudes13 = floats(fetch(viewer, "/api/fourier?k=13"))
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(magnitudes13), "fourier", (columns, rows)))
              and canvas_pixels(driver, "fourier") != before, "Fourier view follows the steps")

        canvas = driver.find_element(By.ID, "fourier")
        size = canvas.size
        ActionChains(driver).move_to_element_with_offset(
            canvas, int(30.5 * size["width"] / columns - size["width"] / 2),
            int(12.5 * size["height"] / rows - size["height"] / 2)).perform()
        readout = driver.find_element(By.ID, "fourier-readout").text
        parts = readout.replace(":", " ").split()
        check(parts[:4] == ["u", "0.1250", "v", "-0.2000"]
              and close(float(parts[parts.index("|F|") + 1]), magnitudes13[12 * columns + 30]),
              "frequency readout: %r" % readout)

        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        difference = floats(fetch(viewer, "/api/fourier?k=14&minus=13"))
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(difference), "fourier", (columns, rows))),
              "Fourier view of 14 minus 13")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        slope = floats(fetch(viewer, "/api/fourier?k=13&kind=slope&window=5&bias=-1,1"))
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(slope), "fourier", (columns, rows))),
              "Fourier view of the slope map")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "12-fourier.png"))
        driver.find_element(By.ID, "show-fourier").click()
        check(not driver.find_element(By.ID, "fourier-panel").is_displayed(), "Fourier view turned off")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


# Sets the state from outside the controls, through the page's own store, and
# gives the addresses the page asked for meanwhile.
SET_STATE = """
const [changes, done] = arguments;
window.recorded.fetched = [];
import('./state.js').then(({ set }) => set(changes)).then(
  () => done(window.recorded.fetched.map((f) => f.address)), (error) => done(String(error)));
"""


def store(driver, folder):
    """The page's state set in its store: colour maps redraw the image, the line cut and the Fourier
    view from what they hold, asking nothing; an image is fetched with its Fourier view, the line cut's
    mark and the spectrum's readout follow it, and neither the spectrum nor the cut is fetched again."""
    print("store: a change of the state redraws the panels that read it, and fetches only what it changes")
    columns, rows, images = 48, 40, 60
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        driver.find_element(By.ID, "show-fourier").click()
        cut = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8"))
        magnitudes = floats(fetch(viewer, "/api/fourier?k=0"))
        check(waits_for(driver, lambda d: shows_values(d, cut, "linecut", (images, 36))
                        and shows_values(d, log_scaled(magnitudes), "fourier", (columns, rows))
                        and d.find_element(By.ID, "spectrum-readout").text.startswith("image 0 ·")),
              "line cut, Fourier view and spectrum drawn")
        record_downloads(driver)
        plot = canvas_pixels(driver, "spectrum-plot")

        # The page looks at the file every 2 s (/api/dataset), and a slow answer may have it ask how far
        # the reading is: neither comes of the change.
        def asked_for(changes):
            return [a for a in driver.execute_async_script(SET_STATE, changes)
                    if not a.startswith(("/api/progress", "/api/dataset"))]

        colours_set = {"map": "viridis", "contrast": "percentiles", "low": None, "high": None}
        asked = asked_for({"colours": {"image": colours_set, "cut": colours_set, "fourier": colours_set}})
        viridis = [c for c in ("image", "linecut", "fourier") if (68, 1, 84) in colours(canvas_pixels(driver, c))]
        menus = [driver.find_element(By.ID, m).get_attribute("value")
                 for m in ("colour-map", "linecut-colour-map", "fourier-colour-map")]
        check(asked == [] and viridis == ["image", "linecut", "fourier"]
              and canvas_pixels(driver, "spectrum-plot") == plot and menus == ["viridis"] * 3,
              "colour maps set: asked %r, drawn in viridis %r, menus %r" % (asked, viridis, menus))

        asked = asked_for({"k": 20})
        left = driver.execute_script("return document.getElementById('linecut').offsetLeft")
        mark = left + 20.5 * driver.find_element(By.ID, "linecut").size["width"] / images
        check(sorted(asked) == ["/api/fourier?k=20", "/api/image?k=20"]
              and text_is(driver, "image-number", "20")
              and driver.find_element(By.ID, "slider").get_attribute("value") == "20"
              and waits_for(driver, lambda d: abs((red_marks_at(d, "linecut-axes") or 0) - mark) < 2)
              and driver.find_element(By.ID, "spectrum-readout").text.startswith("image 20 ·"),
              "image 20 set: asked %r" % asked)
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


def bar_ticks(driver, canvas_id):
    """The colour bar's labels, left to right, as numbers."""
    return [float(t) for t in driver.find_element(By.ID, canvas_id).get_attribute("data-ticks").split()]


def rising(numbers):
    return len(numbers) >= 2 and all(a < b for a, b in zip(numbers, numbers[1:]))


SWEPT = (16, 12, 21)


def swept_data_sets(scratch):
    """Data set 1 of a sweep upwards, and data set 2, the same with its images in reverse order:
    16 x 12 pixels, 21 images, whose slope varies from pixel to pixel and with the bias."""
    columns, rows, images = SWEPT

    def sample(x, y, k):
        return 30000 + (x + 1) * (k - 10) * 37 + y * (k - 10) ** 2 * 11 + ((7 * x + 3 * y) % 5) * k * 13

    upward = [sample(x, y, k) for y in range(rows) for x in range(columns) for k in range(images)]
    downward = [sample(x, y, images - 1 - k) for y in range(rows) for x in range(columns) for k in range(images)]
    folder = os.path.join(scratch, "swept")
    os.makedirs(folder)
    DataSet(number="1", columns=columns, rows=rows, images=images, values=upward).build(folder)
    DataSet(number="2", columns=columns, rows=rows, images=images, values=downward).build(folder)
    return folder


def downward_sweep(driver, scratch):
    """A measurement swept from +1 V to -1 V shows the same pictures as the same one swept from -1 V
    to +1 V: the slope map, the line cut and the Fourier view pixel for pixel at the same bias, every
    colour bar from its lowest value at the left to its highest at the right, the highest dI/dV in
    the colour at the high end."""
    print("downward sweep: the same pictures as the sweep upwards, colour bars from low to high")
    columns, rows, images = SWEPT
    folder = swept_data_sets(scratch)
    shown = {}
    for number, bias, k in (("1", ("-1", "1"), 6), ("2", ("1", "-1"), images - 1 - 6)):
        with Viewer(VIEW, folder, number, extra=("--no-browser", "--bias", *bias)) as viewer:
            driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
            check(text_is(driver, "image-number", "0"), "data set %s: image 0 shown first" % number)
            Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
            set_field(driver, "window", "3")
            set_field(driver, "image-input", str(k))
            # Image 6 of the sweep upwards and image 14 of the sweep downwards: -0.4 V.
            check(text_is(driver, "image-bias", "· -0.40 V"), "data set %s: image %d at -0.4 V: %r"
                  % (number, k, driver.find_element(By.ID, "image-bias").text))
            tiff = driver.find_element(By.ID, "download-tiff")
            check(waits_for(driver, lambda d: "/api/map.tif?k=%d&kind=slope&window=3" % k in download_address(tiff)),
                  "data set %s: slope map %d asked for: %r" % (number, k, download_address(tiff)))
            per_volt = raw_map(viewer, k, "slope", 3, ",".join(bias))
            check(waits_for(driver, lambda d: shows_values(d, per_volt)), "data set %s: the slope map drawn by its dI/dV" % number)
            Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
            drag(driver, (2, 9), (13, 3), columns, rows)
            check(waits_for(driver, lambda d: d.find_element(By.ID, "linecut-bar").get_attribute("data-ticks")),
                  "data set %s: line cut drawn" % number)
            driver.find_element(By.ID, "show-fourier").click()
            check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")),
                  "data set %s: Fourier view drawn" % number)
            shown[number] = {name: canvas_pixels(driver, name) for name in ("image", "linecut", "fourier")}
            for bar in ("colour-bar", "linecut-bar", "fourier-bar"):
                shown[number][bar] = bar_ticks(driver, bar)
                check(rising(shown[number][bar]), "data set %s: %s from low to high: %r"
                      % (number, bar, shown[number][bar]))
            label = driver.find_element(By.ID, "colour-bar").get_attribute("aria-label")
            check(label.startswith("dI/dV of images 3–9 (counts/V): colours from ")
                  if number == "1" else label.startswith("dI/dV of images 11–17 (counts/V): colours from "),
                  "data set %s: colour bar's label %r" % (number, label))
            # The highest dI/dV white in grey, the lowest black.
            pixels = shown[number]["image"]
            highest = per_volt.index(max(per_volt))
            lowest = per_volt.index(min(per_volt))
            check(pixels[4 * highest:4 * highest + 3] == [255] * 3 and pixels[4 * lowest:4 * lowest + 3] == [0] * 3,
                  "data set %s: highest dI/dV white, lowest black" % number)
            driver.save_screenshot(os.path.join(SCREENSHOTS, "13-sweep-%s.png" % ("up" if number == "1" else "down")))
            errors = console_errors(driver)
            check(errors == [], "console errors: %r" % errors)
            driver.get("about:blank")
    for name in ("image", "linecut", "fourier", "colour-bar", "linecut-bar", "fourier-bar"):
        check(shown["1"][name] == shown["2"][name], "%s the same for both sweeps" % name)


def scale_bar(driver):
    """The scale bar over the image: (its label, its length in CSS pixels), or None."""
    return driver.execute_script(
        "const g = document.getElementById('scale-bar');"
        "return g ? [g.querySelector('text').textContent, g.querySelector('rect').width.baseVal.value] : null")


def scan_size_typed(driver, folder):
    """A scan size typed in, on the page alone: 15 x 12.5 nm on 48 x 40 pixels (0.3125 nm a pixel). The
    scale bar, the readout, the rectangle's size, the line's length and the cut's axis, the Fourier
    view's frequencies in nm; the downloads' addresses; the address of the page, a reload, a size that
    is none."""
    print("scan size typed: scale bar, places, sizes and frequencies in nm, kept in the address")
    columns, rows = 48, 40
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "1", "-1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        check(scale_bar(driver) is None, "no scale bar without a scan size")
        set_field(driver, "scan-width", "15")
        set_field(driver, "scan-height", "12.5")
        check(address_query(driver).get("scan_size") == "15,12.5", "scan size kept in the address: %r" % driver.current_url)
        # A fifth of 15 nm is 3 nm: the round length nearest to it is 2 nm.
        width = driver.find_element(By.ID, "image").size["width"]
        bar = scale_bar(driver)
        check(bar is not None and bar[0] == "2 nm" and abs(bar[1] - 2 / 15 * width) < 0.5,
              "scale bar of 2 nm over %d pixels: %r" % (width, bar))

        canvas = driver.find_element(By.ID, "image")
        ActionChains(driver).move_to_element_with_offset(canvas, *offset_of(driver, 20, 15, columns, rows)).perform()
        readout = driver.find_element(By.ID, "readout").text
        check(readout.startswith("x 20 y 15 (6.41 nm, 4.84 nm) value "), "readout in nm: %r" % readout)
        # While dragged, the rectangle's size is read out.
        ActionChains(driver).move_to_element_with_offset(canvas, *offset_of(driver, 5, 6, columns, rows)).click_and_hold() \
            .move_to_element_with_offset(canvas, *offset_of(driver, 14, 10, columns, rows)).perform()
        readout = driver.find_element(By.ID, "readout").text
        ActionChains(driver).release().perform()
        check(readout.startswith("x 14 y 10 (4.53 nm, 3.28 nm) value ")
              and readout.endswith(" · rectangle 10 × 5 pixels, 3.13 × 1.56 nm"), "readout while dragging: %r" % readout)
        check(text_is(driver, "spectrum-caption", "Mean spectrum of 10 × 5 pixels (3.13 × 1.56 nm) from x 5, y 6"),
              "rectangle's size in nm: %r" % driver.find_element(By.ID, "spectrum-caption").text)
        drag(driver, (20, 15), (20, 15), columns, rows)
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 15 (6.41 nm, 4.84 nm)"),
              "pixel's place in nm: %r" % driver.find_element(By.ID, "spectrum-caption").text)
        # Files carry the scan size and the bias.
        check(waits_for(driver, lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith(
            "/api/image.tif?k=0&bias=1,-1&scan_size=15,12.5")
            and download_address(d.find_element(By.ID, "download-csv")).endswith(
            "/api/spectrum?x=20&y=15&window=5&bias=1,-1&scan_size=15,12.5")),
            "downloads with the scan size: %r, %r" % (download_address(driver.find_element(By.ID, "download-tiff")),
                                                      download_address(driver.find_element(By.ID, "download-csv"))))

        # The line from (5, 30) to (40, 8): 0.3125 nm * hypot(35, 22) long; point 10 at (15, 24).
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        check(text_is(driver, "linecut-caption", "(5, 30) → (40, 8), 36 points, 12.92 nm"),
              "line's length in nm: %r" % driver.find_element(By.ID, "linecut-caption").text)
        check(waits_for(driver, lambda d: download_address(d.find_element(By.ID, "download-linecut")).endswith(
            "/api/linecut.tif?x0=5&y0=30&x1=40&y1=8&bias=1,-1&scan_size=15,12.5")),
            "line cut's download: %r" % download_address(driver.find_element(By.ID, "download-linecut")))
        cut = driver.find_element(By.ID, "linecut")
        size = cut.size
        ActionChains(driver).move_to_element_with_offset(
            cut, int(20.5 * size["width"] / 60 - size["width"] / 2), int(10.5 * size["height"] / 36 - size["height"] / 2)).perform()
        readout = driver.find_element(By.ID, "linecut-readout").text
        check(readout.startswith("point 10 at x 15 y 24 (3.64 nm along), "), "cut readout in nm: %r" % readout)

        # Column 30, line 12 of the Fourier view: u = 6 / 15 nm, v = -8 / 12.5 nm.
        driver.find_element(By.ID, "show-fourier").click()
        fourier_canvas = driver.find_element(By.ID, "fourier")
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "Fourier view")
        size = fourier_canvas.size
        ActionChains(driver).move_to_element_with_offset(
            fourier_canvas, int(30.5 * size["width"] / columns - size["width"] / 2),
            int(12.5 * size["height"] / rows - size["height"] / 2)).perform()
        readout = driver.find_element(By.ID, "fourier-readout").text
        check(readout.startswith("u 0.4000 v -0.6400 |f| 0.7547 /nm, period 1.325 nm: |F| "),
              "Fourier readout in nm: %r" % readout)
        driver.save_screenshot(os.path.join(SCREENSHOTS, "14-scan-size-typed.png"))

        # A reload keeps it; a size that is none is told, and the address says none.
        driver.refresh()
        check(waits_for(driver, lambda d: (scale_bar(d) or [""])[0] == "2 nm")
              and [driver.find_element(By.ID, i).get_attribute("value") for i in ("scan-width", "scan-height")]
              == ["15", "12.5"], "scan size kept after a reload")
        for width_text, height_text in (("abc", "12.5"), ("0", "12.5"), ("", "12.5"), ("-15", "12.5")):
            set_field(driver, "scan-width", width_text)
            set_field(driver, "scan-height", height_text)
            message = driver.find_element(By.ID, "scan-message")
            check(message.is_displayed() and message.text != "" and scale_bar(driver) is None,
                  "no scan size from %r, %r: message %r" % (width_text, height_text, message.text))
        check("scan_size" not in address_query(driver), "none in the address: %r" % driver.current_url)
        set_field(driver, "scan-width", "")
        set_field(driver, "scan-height", "")
        check(not driver.find_element(By.ID, "scan-message").is_displayed() and "scan_size" not in address_query(driver),
              "empty fields: no scan size: %r" % driver.current_url)
        ActionChains(driver).move_to_element_with_offset(
            driver.find_element(By.ID, "image"), *offset_of(driver, 20, 15, columns, rows)).perform()
        check(driver.find_element(By.ID, "readout").text.startswith("x 20 y 15 value "),
              "readout in pixels again: %r" % driver.find_element(By.ID, "readout").text)
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


def swept_down(folder, scratch):
    """A folder with the measurement's data set 1 as swept downwards: its images in reverse order."""
    down = os.path.join(scratch, "swept-down")
    os.makedirs(down, exist_ok=True)
    with open(os.path.join(folder, "tp1"), "rb") as f:
        parameters = f.read()
    images = int.from_bytes(parameters[166:168], "big")
    with open(os.path.join(folder, "ts1"), "rb") as f:
        data = f.read()
    pixels = [data[i:i + 2 * images] for i in range(0, len(data), 2 * images)]
    with open(os.path.join(down, "tp1"), "wb") as f:
        f.write(parameters)
    with open(os.path.join(down, "ts1"), "wb") as f:
        f.write(b"".join(b"".join(p[2 * k:2 * k + 2] for k in reversed(range(images))) for p in pixels))
    return down


def scan_size_served(driver, folder):
    """citsconv-view --scan-size 15 12.5 with --bias 1 -1 on the measurement swept downwards: the fields
    filled from the server, the address's scan size winning over it, the files saved with the scan
    size; screenshots at two window sizes."""
    print("scan size served: fields filled by the server, files saved with it, screenshots")
    columns, rows = 48, 40
    folder = swept_down(folder, os.path.dirname(folder))
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "1", "-1", "--scan-size", "15", "12.5")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        check([driver.find_element(By.ID, i).get_attribute("value") for i in ("scan-width", "scan-height")]
              == ["15", "12.5"] and waits_for(driver, lambda d: (scale_bar(d) or [""])[0] == "2 nm"),
              "the server's scan size in the fields: %r" % scale_bar(driver))
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        set_field(driver, "image-input", "20")
        tiff = driver.find_element(By.ID, "download-tiff")
        address = "/api/map.tif?k=20&kind=slope&window=5&bias=1,-1&scan_size=15,12.5"
        check(waits_for(driver, lambda d: download_address(tiff).endswith(address)), "slope map's file: %r" % download_address(tiff))
        record_downloads(driver)
        tiff.click()
        saved = saved_file(driver)
        check(saved is not None and saved["data"] == fetch(viewer, address), "slope map saved with the scan size")
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        driver.find_element(By.ID, "show-fourier").click()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")
                        and d.find_element(By.ID, "linecut-bar").get_attribute("data-ticks")), "line cut and Fourier view")
        canvas = driver.find_element(By.ID, "image")
        ActionChains(driver).move_to_element_with_offset(canvas, *offset_of(driver, 20, 15, columns, rows)).perform()
        for width, height in ((1024, 700), (1440, 900)):
            driver.set_window_size(width, height)
            time.sleep(0.5)
            ActionChains(driver).move_to_element_with_offset(
                driver.find_element(By.ID, "image"), *offset_of(driver, 20, 15, columns, rows)).perform()
            driver.save_screenshot(os.path.join(SCREENSHOTS, "15-scan-size-%dx%d.png" % (width, height)))
        driver.set_window_size(1400, 900)

        # The address's scan size wins over the server's.
        driver.get("http://%s/?scan_size=30,25" % viewer.host)
        check(waits_for(driver, lambda d: (scale_bar(d) or [""])[0] == "5 nm")
              and driver.find_element(By.ID, "scan-width").get_attribute("value") == "30",
              "the address's scan size first: %r" % scale_bar(driver))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


def signed_data_set(scratch):
    """Data set 1 of 32 x 24 pixels and 4 images whose neighbours differ by a wave of both signs, zero
    along column 0: d(x, y) = round(400 sin(x / 4) cos(y / 5)) from one image to the next."""
    columns, rows, images = 32, 24, 4
    folder = os.path.join(scratch, "signed")
    os.makedirs(folder, exist_ok=True)
    wave = [[round(400 * math.sin(x / 4) * math.cos(y / 5)) for x in range(columns)] for y in range(rows)]
    values = [30000 + k * wave[y][x] for y in range(rows) for x in range(columns) for k in range(images)]
    DataSet(number="1", columns=columns, rows=rows, images=images, values=values).build(folder)
    return folder, [wave[y][x] for y in range(rows) for x in range(columns)]


def set_contrast(driver, prefix, contrast):
    Select(driver.find_element(By.ID, {"colour": "contrast"}.get(prefix, prefix + "-contrast"))).select_by_value(contrast)


def limit_fields(driver, prefix):
    return [driver.find_element(By.ID, "%s-%s" % (prefix, end)).get_attribute("value") for end in ("low", "high")]


def colour_limits(driver, scratch):
    """The contrasts: manual ends typed in the unit shown (per volt for slopes with a bias), symmetric
    about zero, each panel its own; the colour bars' labels following the ends; ends that are none
    refused; the difference views in blue, white at zero, and red. Screenshots of both."""
    print("colour limits: manual and symmetric contrast, each panel's own, the difference views' colours")
    columns, rows = 48, 40
    folder = os.path.join(scratch, "measurement")
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s&image=30" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "30"), "image 30 shown")
        values = raw_image(viewer, 30)
        check(waits_for(driver, lambda d: shows_values(d, values)), "the 1st to the 99th percentile at first")
        # Manual: the ends in use to start from, then typed.
        set_contrast(driver, "colour", "manual")
        check(limit_fields(driver, "colour") == ["%d" % e for e in contrast_ends(values, "percentiles")],
              "manual from the ends in use: %r" % limit_fields(driver, "colour"))
        set_field(driver, "colour-low", "20000")
        set_field(driver, "colour-high", "40000")
        bar = driver.find_element(By.ID, "colour-bar")
        check(waits_for(driver, lambda d: shows_values(d, values, contrast=(20000, 40000)))
              and bar_ticks(driver, "colour-bar")[0] == 20000 and bar_ticks(driver, "colour-bar")[-1] == 40000
              and bar.get_attribute("aria-label").endswith("colours from 20000 at the left to 40000 at the right"),
              "manual ends 20000 to 40000: ticks %r" % bar_ticks(driver, "colour-bar"))
        drawn = canvas_pixels(driver, "image")
        # Each end refused alone: a low one above the high one, not a number, both the same.
        for low, high in (("50000", "10000"), ("abc", "40000"), ("40000", "40000")):
            set_field(driver, "colour-low", low)
            set_field(driver, "colour-high", high)
            message = driver.find_element(By.ID, "colour-message")
            check(message.is_displayed() and canvas_pixels(driver, "image") == drawn,
                  "ends %r to %r refused: %r" % (low, high, message.text))
        set_field(driver, "colour-low", "20000")
        set_field(driver, "colour-high", "40000")
        check(not driver.find_element(By.ID, "colour-message").is_displayed(), "good ends again: no message")

        # A line cut with ends of its own; the image keeps its own.
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        cut = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8"))
        check(waits_for(driver, lambda d: shows_values(d, cut, "linecut")), "the cut in its own contrast")
        set_field(driver, "linecut-low", "25000")
        high = contrast_ends(cut, "percentiles")[1]
        check(waits_for(driver, lambda d: shows_values(d, cut, "linecut", contrast=(25000, high)))
              and driver.find_element(By.ID, "linecut-contrast").get_attribute("value") == "manual"
              and bar_ticks(driver, "linecut-bar")[0] == 25000 and shows_values(driver, values, contrast=(20000, 40000)),
              "a typed end makes the cut's contrast manual: %r" % bar_ticks(driver, "linecut-bar"))

        # Slopes with a bias: colours of their own, the ends typed per volt as the colour bar gives
        # them; the cut of slopes in its own colours too.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        per_volt = raw_map(viewer, 30, "slope", 5, "-1,1")
        slopes = floats(fetch(viewer, "/api/linecut?x0=5&y0=30&x1=40&y1=8&kind=slope&window=5&bias=-1,1"))
        check(waits_for(driver, lambda d: shows_values(d, per_volt) and shows_values(d, slopes, "linecut"))
              and limit_fields(driver, "colour") == ["", ""] and limit_fields(driver, "linecut") == ["", ""],
              "the slopes' own contrasts: the percentiles")
        low, high = sorted(per_volt)[len(per_volt) // 10], sorted(per_volt)[len(per_volt) * 9 // 10]
        set_field(driver, "colour-low", "%.0f" % low)
        set_field(driver, "colour-high", "%.0f" % high)
        check(waits_for(driver, lambda d: shows_values(d, per_volt, contrast=(round(low), round(high))))
              and "counts/V" in driver.find_element(By.ID, "colour-bar").get_attribute("aria-label"),
              "slope ends typed per volt: %.0f to %.0f" % (low, high))
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("inferno")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "16-manual-colours.png"))
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("image")
        check(limit_fields(driver, "colour") == ["20000", "40000"] and limit_fields(driver, "linecut")[0] == "25000"
              and driver.find_element(By.ID, "colour-map").get_attribute("value") == "grey"
              and waits_for(driver, lambda d: shows_values(d, values, contrast=(20000, 40000))),
              "image k's colours kept: %r" % limit_fields(driver, "colour"))
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("grey")
        set_contrast(driver, "colour", "symmetric")
        ticks = bar_ticks(driver, "colour-bar")
        check(waits_for(driver, lambda d: shows_values(d, per_volt, contrast="symmetric"))
              and limit_fields(driver, "colour") == ["", ""] and ticks == [-t for t in reversed(ticks)],
              "symmetric about zero: ticks %r, ends %r" % (ticks, limit_fields(driver, "colour")))

        # The Fourier view's own ends, on its logarithmic scale.
        driver.find_element(By.ID, "show-fourier").click()
        magnitudes = log_scaled(floats(fetch(viewer, "/api/fourier?k=30&kind=slope&window=5&bias=-1,1")))
        check(waits_for(driver, lambda d: shows_values(d, magnitudes, "fourier")), "the Fourier view's percentiles")
        set_field(driver, "fourier-low", "2")
        set_field(driver, "fourier-high", "5")
        check(waits_for(driver, lambda d: shows_values(d, magnitudes, "fourier", contrast=(2, 5)))
              and bar_ticks(driver, "fourier-bar")[0] == 2 and bar_ticks(driver, "fourier-bar")[-1] == 5,
              "the Fourier view from 2 to 5: %r" % bar_ticks(driver, "fourier-bar"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")

    folder, wave = signed_data_set(scratch)
    with Viewer(VIEW, folder) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "signed differences: image 0 shown first")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        check(waits_for(driver, lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith("?k=1&minus=0"))
              and [driver.find_element(By.ID, i).get_attribute("value") for i in ("colour-map", "contrast")]
              == ["diverging", "symmetric"], "the difference views in blue–white–red, symmetric about zero")

        def blue_white_red(d):
            pixels = canvas_pixels(d, "image")
            drawn = [tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)]
            return len(drawn) == len(wave) and all(
                min(c) >= 240 if v == 0 else (c[0] > c[2] + 30 if v > 0 else c[2] > c[0] + 30)
                for v, c in zip(wave, drawn) if abs(v) >= 100 or v == 0)

        check(waits_for(driver, blue_white_red), "zero white, rises red, falls blue")
        extremes = [canvas_pixels(driver, "image")[4 * wave.index(v):4 * wave.index(v) + 3] for v in (min(wave), max(wave))]
        check(sum(extremes[0]) < 200 and sum(extremes[1]) < 200, "the largest differences dark: %r" % extremes)
        driver.save_screenshot(os.path.join(SCREENSHOTS, "17-diverging.png"))
        # The other views keep their own colours; back in a difference view, its own again.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("image")
        check(driver.find_element(By.ID, "colour-map").get_attribute("value") == "grey"
              and waits_for(driver, lambda d: shows_image(d, viewer, 0)), "image k in grey")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("minus")
        check(driver.find_element(By.ID, "colour-map").get_attribute("value") == "diverging", "k minus image: blue–white–red")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


# What the page shows, to compare two pages: the controls, captions and lists, the panels shown,
# the pictures (a hash of each canvas) and their colour bars' labels, the legend of the spectra.
PAGE = """
const ids = ['image-input', 'view-mode', 'minus-input', 'window', 'colour-map', 'contrast', 'colour-low', 'colour-high',
  'linecut-colour-map', 'linecut-contrast', 'linecut-low', 'linecut-high', 'fourier-colour-map', 'fourier-contrast',
  'fourier-low', 'fourier-high', 'bias-first', 'bias-last', 'scan-width', 'scan-height', 'draw-mode', 'show-fourier'];
const $ = (id) => document.getElementById(id);
const hash = (id) => {
  const c = $(id);
  let h = 2166136261;
  for (const b of c.getContext('2d').getImageData(0, 0, c.width, c.height).data) { h = Math.imul(h ^ b, 16777619) >>> 0; }
  return [c.width, c.height, h];
};
return {
  controls: ids.map((id) => ($(id).type === 'checkbox' ? $(id).checked : $(id).value)),
  texts: ['image-number', 'image-bias', 'spectrum-caption', 'linecut-caption'].map((id) => $(id).textContent),
  kept: Array.from(document.querySelectorAll('#kept li'), (item) => item.textContent),
  panels: ['linecut-panel', 'fourier-panel'].map((id) => !$(id).hidden),
  pictures: ['image', 'linecut', 'fourier'].map(hash),
  bars: ['colour-bar', 'linecut-bar', 'fourier-bar'].map((id) => $(id).dataset.ticks),
  legend: $('spectrum-plot').dataset.legend,
};
"""

STORE = """
const [changes, done] = arguments;
import('./state.js').then(({ set, state }) => Promise.resolve(changes && set(changes)).then(
  () => done(JSON.parse(JSON.stringify({ zoom: state.zoom, kept: state.kept.length })))));
"""


def page_of(driver):
    return driver.execute_script(PAGE)


def settled(driver, seconds=15):
    """What the page shows once it stays the same for a second."""
    before = page_of(driver)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(1)
        now = page_of(driver)
        if now == before:
            return now
        before = now
    return before


def address_state(driver, scratch):
    """The page's state in its address: a reload and a second browser given the address show the same
    page; values that do not fit the data set brought within it or left out; Back and Forward step
    through the changes, a dragged slider one step, a zoom none."""
    print("address: the same page after a reload and in another browser, Back and Forward")
    columns, rows = 48, 40
    folder = os.path.join(scratch, "measurement")
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        check(address_query(driver) == {"bias": "-1,1"}, "at first the server's bias alone: %r" % driver.current_url)
        # Every kind of choice.
        set_field(driver, "scan-width", "15")
        set_field(driver, "scan-height", "12.5")
        for (x, y) in ((10, 12), (30, 25)):
            drag(driver, (x, y), (x, y), columns, rows)
            check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-caption").text.startswith(
                "Spectrum of pixel x %d, y %d " % (x, y))), "pixel %d, %d" % (x, y))
            driver.find_element(By.ID, "keep-spectrum").click()
        drag(driver, (5, 6), (14, 10), columns, rows)
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        set_field(driver, "window", "8")
        set_field(driver, "image-input", "33")
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("inferno")
        set_field(driver, "colour-high", "900000")
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        Select(driver.find_element(By.ID, "linecut-colour-map")).select_by_value("viridis")
        driver.find_element(By.ID, "show-fourier").click()
        set_contrast(driver, "fourier", "range")
        set_field(driver, "bias-first", "-0.5")
        driver.execute_async_script(STORE, {"zoom": {"image": {"scale": 3.5, "x": 20.25, "y": 14.5}, "fourier": None}})
        check(waits_for(driver, lambda d: len(driver.find_elements(By.CSS_SELECTOR, "#kept li")) == 2
                        and d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "everything chosen")
        query = address_query(driver)
        check(query == {"bias": "-0.5,1", "scan_size": "15,12.5", "view": "slope", "window": "8", "image": "33",
                        "slope_colours": "inferno,manual,%s,900000" % query.get("slope_colours", ",,,").split(",")[2],
                        "cut_slope_colours": "viridis,percentiles", "fourier_colours": "grey,range", "draw": "line",
                        "spectrum": "5,6,10,5", "line": "5,30,40,8", "kept": "0:10,12;1:30,25", "fourier": "1",
                        "image_zoom": "3.5,20.25,14.5"}, "the address holds every choice: %r" % driver.current_url)
        before = settled(driver)
        zoom = driver.execute_async_script(STORE, None)
        driver.refresh()
        check(waits_for(driver, lambda d: page_of(d) == before, 20), "the same page after a reload: %r" % page_of(driver))
        check(driver.execute_async_script(STORE, None) == zoom, "the zoom after a reload")
        address = driver.current_url

        # Another browser, given the address and the token.
        other = start_browser(os.path.join(scratch, "other-profile"))
        try:
            other.get("%s&token=%s" % (address, viewer.token))
            check(waits_for(other, lambda d: page_of(d) == before, 20) and other.current_url == address,
                  "the same page in another browser: %r" % page_of(other))
            check(other.execute_async_script(STORE, None) == zoom, "the zoom in another browser")
            # Values that do not fit the data set: brought within it, or left out.
            wrong = ("view=conductance&image=999&minus=7&window=0&image_colours=viridis,manual,5,1"
                     "&difference_colours=nonsense,range&fourier_colours=grey,symmetric&draw=circle"
                     "&spectrum=47,39,2,2&line=0,0,48,5&kept=0:1,1;0:2,2;9:3,3;1:4,4;2:1,1;3:5,5,50,1;4:6,6,2,3"
                     "&fourier=yes&image_zoom=-2,1,1&fourier_zoom=4,100,-3&bias=abc,1&scan_size=")
            other.get("http://%s/?%s" % (viewer.host, wrong))
            check(text_is(other, "image-number", "58"), "image 999 of the conductance view: the last but one")
            check(waits_for(other, lambda d: address_query(d) == {
                "bias": "-1,1", "view": "conductance", "minus": "7", "window": "1", "image": "58",
                "image_colours": "viridis,percentiles", "difference_colours": "diverging,range",
                "kept": "0:1,1;1:4,4;4:6,6,2,3", "fourier_zoom": "4,48,0"}),
                "what did not fit left out or brought within: %r" % other.current_url)
            check(not other.find_element(By.ID, "linecut-panel").is_displayed()
                  and text_is(other, "spectrum-caption", "Mean spectrum of the whole image, 48 × 40 pixels. "
                              "Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels."),
                  "no line, the whole image's spectrum")
            errors = console_errors(other)
            check(errors == [], "console errors in the other browser: %r" % errors)
            other.get("about:blank")
        finally:
            other.quit()

        # Back and Forward, from a page as it is at first, in a tab of its own (a tab's history holds
        # 50 steps at most).
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "a page as at first")
        set_field(driver, "image-input", "5")
        check(text_is(driver, "image-number", "5"), "image 5")
        driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "6"), "image 6")
        menu = driver.find_element(By.ID, "colour-map")
        ActionChains(driver).click(menu).perform()
        Select(menu).select_by_value("viridis")
        # A key after a menu chosen with the mouse: a step of its own.
        driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "7"), "image 7")
        for step, image, colour_map in (("back", "6", "viridis"), ("back", "6", "grey"), ("back", "5", "grey"),
                                        ("back", "0", "grey"), ("forward", "5", "grey"), ("forward", "6", "grey"),
                                        ("forward", "6", "viridis"), ("forward", "7", "viridis")):
            getattr(driver, step)()
            check(text_is(driver, "image-number", image) and waits_for(driver, lambda d: shows_image(d, viewer, int(image))
                                                                      if colour_map == "grey" else True)
                  and driver.find_element(By.ID, "colour-map").get_attribute("value") == colour_map,
                  "%s: image %s in %s, shown %r" % (step, image, colour_map, driver.find_element(By.ID, "image-number").text))
        # A dragged slider is one step; a zoom none.
        steps = driver.execute_script("return history.length")
        slider = driver.find_element(By.ID, "slider")
        ActionChains(driver).move_to_element_with_offset(slider, -slider.size["width"] // 4, 0).click_and_hold() \
            .move_by_offset(40, 0).move_by_offset(40, 0).move_by_offset(40, 0).release().perform()
        dragged = driver.find_element(By.ID, "image-number").text
        driver.execute_async_script(STORE, {"zoom": {"image": {"scale": 2, "x": 10, "y": 10}, "fourier": None}})
        check(dragged not in ("7", "") and driver.execute_script("return history.length") == steps + 1
              and address_query(driver).get("image_zoom") == "2,10,10",
              "the slider dragged to image %s: %d steps more" % (dragged, driver.execute_script("return history.length") - steps))
        driver.back()
        check(text_is(driver, "image-number", "7") and "image_zoom" not in address_query(driver), "back before the drag")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.close()
        driver.switch_to.window(first)
        driver.get("about:blank")


def plot_axis(driver):
    """The offset from the spectrum plot's centre to image k on its axis, as a function of k, from
    where the plot marks images 0 and 59 of the measurement (which it leaves shown)."""
    plot = driver.find_element(By.ID, "spectrum-plot")
    marks = []
    for image in ("0", "59"):
        set_field(driver, "image-input", image)
        waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-readout").text.startswith("image %s " % image))
        marks.append(red_marks_at(driver, "spectrum-plot"))
    return lambda k: int(marks[0] + k * (marks[1] - marks[0]) / 59 - plot.size["width"] / 2)


def spectrum_plot(driver, scratch):
    """The spectrum plot under the mouse: the readout of the image there, a click going to it; the
    spectrum shown in one colour in both plots; the kept spectra named in the legend."""
    print("spectrum plot: hovered, clicked, one colour per spectrum, a legend")
    columns, rows = 48, 40
    folder = os.path.join(scratch, "measurement")
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        drag(driver, (20, 15), (20, 15), columns, rows)
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 15"), "pixel 20, 15")
        check(waits_for(driver, plots_both_curves), "both curves in the colour of the spectrum shown")
        check(count_of(canvas_pixels(driver, "spectrum-plot"), (217, 95, 2)) == 0, "no second colour for its slope")
        at = plot_axis(driver)
        plot = driver.find_element(By.ID, "spectrum-plot")
        line = spectrum_csv(viewer, "/api/spectrum?x=20&y=15&window=5&bias=-1,1")[20]
        # Over the values and over the slopes alike.
        for y in (-plot.size["height"] // 4, plot.size["height"] // 4):
            ActionChains(driver).move_to_element_with_offset(plot, at(20), y).perform()
            said = driver.find_element(By.ID, "spectrum-readout").text
            parts = said.replace(",", " ").split()
            check(said.startswith("image 20 · -0.322 V:") and int(parts[parts.index("value") + 1]) == int(line["value"])
                  and close(float(parts[parts.index("dI/dV") + 1]), float(line["slope_per_V"])),
                  "readout under the mouse %r against %r" % (said, line))
        ActionChains(driver).move_to_element_with_offset(plot, at(20), 0).click().perform()
        check(text_is(driver, "image-number", "20") and driver.find_element(By.ID, "slider").get_attribute("value") == "20"
              and waits_for(driver, lambda d: shows_image(d, viewer, 20)), "a click shows image 20")
        ActionChains(driver).move_to_element_with_offset(plot, at(40), 0).perform()
        check(driver.find_element(By.ID, "spectrum-readout").text.startswith("image 40 ·"), "image 40 under the mouse")
        ActionChains(driver).move_to_element(driver.find_element(By.ID, "image-number")).perform()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-readout").text.startswith("image 20 ·")),
              "the mouse gone: the readout at image 20 again")
        # Below the plots, among the axis's labels: no image.
        ActionChains(driver).move_to_element_with_offset(plot, at(40), plot.size["height"] // 2 - 3).click().perform()
        time.sleep(0.5)
        check(driver.find_element(By.ID, "image-number").text == "20", "a click beside the plots goes nowhere")

        keep = driver.find_element(By.ID, "keep-spectrum")
        keep.click()
        drag(driver, (5, 6), (14, 10), columns, rows)
        keep.click()
        drag(driver, (30, 25), (30, 25), columns, rows)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "spectrum-plot").get_attribute("data-legend")
                        == "shown: x30 y25; x20 y15; x5-14 y6-10 mean"),
              "legend: %r" % driver.find_element(By.ID, "spectrum-plot").get_attribute("data-legend"))
        ActionChains(driver).move_to_element_with_offset(plot, at(40), -plot.size["height"] // 4).perform()
        driver.save_screenshot(os.path.join(SCREENSHOTS, "18-spectrum-plot.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")

# The zoom as the store has it: {"image": None or {scale, x, y}, "fourier": ...}.
ZOOM = """
const done = arguments[arguments.length - 1];
import('./state.js').then(({ state }) => done({ image: state.zoom.image, fourier: state.zoom.fourier }));
"""

# Where the mouse last was, as the page's events tell it (client pixels).
POINTER = """
if (!window.pointerSeen) {
  window.pointerSeen = true;
  window.addEventListener('mousemove', (e) => { window.pointer = [e.clientX, e.clientY]; }, true);
}
"""


def zoom_of(driver, panel="image"):
    return driver.execute_async_script(ZOOM)[panel]


def box_of(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).getBoundingClientRect().toJSON()",
                                 element_id)


def pointer(driver):
    return driver.execute_script("return window.pointer")


def data_at(zoom, frame, point, columns, rows, ratio=1):
    """The data coordinate (pixel x from x to x + 1) under a point of the window, worked out from the
    store's zoom (None: the map fills the frame) and the frame's box."""
    if zoom is None:
        return ((point[0] - frame["left"]) * columns / frame["width"], (point[1] - frame["top"]) * rows / frame["height"])
    return (zoom["x"] + (point[0] - frame["left"] - frame["width"] / 2) * ratio / zoom["scale"],
            zoom["y"] + (point[1] - frame["top"] - frame["height"] / 2) * ratio / zoom["scale"])


def offset_at(zoom, frame, x, y, columns, rows, ratio=1):
    """The offset from the frame's centre of pixel x, y's centre, as the store's zoom lays the map out."""
    if zoom is None:
        return (int((x + 0.5) * frame["width"] / columns - frame["width"] / 2),
                int((y + 0.5) * frame["height"] / rows - frame["height"] / 2))
    return int((x + 0.5 - zoom["x"]) * zoom["scale"] / ratio), int((y + 0.5 - zoom["y"]) * zoom["scale"] / ratio)


def hover(driver, frame_id, offset):
    ActionChains(driver).move_to_element_with_offset(driver.find_element(By.ID, frame_id), *offset).perform()


def readout_pixel(driver):
    """x, y of the hover readout "x 30 y 12 ..."."""
    words = driver.find_element(By.ID, "readout").text.split()
    return (int(words[1]), int(words[3])) if len(words) > 3 and words[0] == "x" else None


def wheel(driver, frame_id, offset, delta):
    ActionChains(driver).scroll_from_origin(
        ScrollOrigin.from_element(driver.find_element(By.ID, frame_id), *offset), 0, delta).perform()


def near(a, b, tolerance):
    return a is not None and b is not None and all(abs(p - q) <= tolerance for p, q in zip(a, b))


def zoom(driver, folder):
    """Zoom and pan on the measurement (48 x 40 pixels, served with a bias and a scan size): the wheel
    about the pointer, clicks, rectangles, lines, kept marks, the scale bar and the readout at a zoom;
    Shift and the middle button pan, a plain drag draws; the keys and the buttons; the Fourier view's
    zoom of its own; a zoom set in the store before the page draws."""
    print("zoom: the wheel about the pointer, clicks, drags, marks and readouts at a zoom, panning, keys, buttons")
    columns, rows = 48, 40
    root2 = math.sqrt(2)
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1", "--scan-size", "15", "12.5")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0") and text_is(driver, "zoom-level", "fit"), "image 0 shown, fitted")
        driver.execute_script(POINTER)
        frame = box_of(driver, "image-area")
        fit = frame["width"] / columns

        # Two notches of the wheel over pixel 30, 12: twice the scale, the same pixel under the pointer.
        at = offset_at(None, frame, 30, 12, columns, rows)
        hover(driver, "image-area", at)
        before = data_at(None, frame, pointer(driver), columns, rows)
        check(readout_pixel(driver) == (30, 12), "pixel 30, 12 under the pointer: %r" % (readout_pixel(driver),))
        wheel(driver, "image-area", at, -200)
        zoomed = zoom_of(driver)
        check(zoomed is not None and abs(zoomed["scale"] - 2 * fit) < 0.01 * fit, "two notches: %r (fit %.2f)" % (zoomed, fit))
        drawn = box_of(driver, "image")
        check(zoomed is not None and abs(drawn["width"] - columns * zoomed["scale"]) < 0.5
              and abs(drawn["height"] - rows * zoomed["scale"]) < 0.5, "drawn at the zoom's scale: %r" % drawn)
        after = data_at(zoomed, frame, pointer(driver), columns, rows)
        check(near(before, after, 0.05), "the data under the pointer stays: %r, then %r" % (before, after))
        hover(driver, "image-area", (at[0] + 1, at[1]))
        hover(driver, "image-area", at)
        check(readout_pixel(driver) == (30, 12), "the readout at the zoom: %r" % driver.find_element(By.ID, "readout").text)

        # A click, a rectangle and a line at the zoom give the pixels under the mouse.
        def drag_at(start, end):
            area = driver.find_element(By.ID, "image-area")
            ActionChains(driver).move_to_element_with_offset(area, *offset_at(zoomed, frame, *start, columns, rows)) \
                .click_and_hold().move_to_element_with_offset(area, *offset_at(zoomed, frame, *end, columns, rows)) \
                .release().perform()

        drag_at((33, 10), (33, 10))
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 33, y 10 (10.47 nm, 3.28 nm)"),
              "a click at the zoom: %r" % driver.find_element(By.ID, "spectrum-caption").text)
        drag_at((26, 9), (34, 14))
        check(text_is(driver, "spectrum-caption", "Mean spectrum of 9 × 6 pixels (2.81 × 1.88 nm) from x 26, y 9"),
              "a rectangle at the zoom: %r" % driver.find_element(By.ID, "spectrum-caption").text)
        driver.find_element(By.ID, "keep-spectrum").click()
        # The rectangle and its kept mark over the image where the zoom puts its pixels.
        css = zoomed["scale"]
        expected = (frame["left"] + frame["width"] / 2 + (26 - zoomed["x"]) * css,
                    frame["top"] + frame["height"] / 2 + (9 - zoomed["y"]) * css, 9 * css, 6 * css)
        selection = box_of(driver, "selection")
        mark = driver.execute_script(
            "const r = document.querySelector('#overlay rect[stroke=\"#1f77b4\"]'); const f = document.getElementById('image-area')"
            ".getBoundingClientRect(); return r && [f.left + r.x.baseVal.value, f.top + r.y.baseVal.value,"
            " r.width.baseVal.value, r.height.baseVal.value]")
        check(near((selection["left"], selection["top"], selection["width"], selection["height"]), expected, 1.5)
              and near(mark, expected, 1), "rectangle %r and kept mark %r at %r" % (selection, mark, expected))
        # A scale bar of a round length near a fifth of the width shown, as long as that length is there.
        label, length = scale_bar(driver)
        nm = float(label.split()[0])
        shown_nm = frame["width"] / css * 15 / columns
        check(abs(length - nm / shown_nm * frame["width"]) < 0.5 and 0.4 < nm / (shown_nm / 5) < 2.5,
              "scale bar %r over %.1f nm shown" % ((label, length), shown_nm))
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag_at((25, 14), (36, 8))
        check(text_is(driver, "linecut-caption", "(25, 14) → (36, 8), 12 points, 3.92 nm"),
              "a line at the zoom: %r" % driver.find_element(By.ID, "linecut-caption").text)
        ends = driver.execute_script(
            "const l = document.querySelector('#overlay line'); return [l.x1, l.y1, l.x2, l.y2].map((a) => a.baseVal.value)")
        # The page may have taken a scroll bar for the cut, and the frame a new size.
        frame = box_of(driver, "image-area")

        def centre(x, y):
            return (x + 0.5 - zoomed["x"]) * css + frame["width"] / 2, (y + 0.5 - zoomed["y"]) * css + frame["height"] / 2

        wanted = centre(25, 14) + centre(36, 8)
        check(near(ends, wanted, 1), "the line over its pixels at the zoom: %r, not %r" % (ends, wanted))

        # Shift held, or the middle button: a drag pans, and draws nothing.
        ActionChains(driver).move_to_element(driver.find_element(By.ID, "image-area")).key_down(Keys.SHIFT) \
            .click_and_hold().move_by_offset(-40, 30).release().key_up(Keys.SHIFT).perform()
        panned = zoom_of(driver)
        check(panned is not None and near((panned["x"], panned["y"]), (zoomed["x"] + 40 / css, zoomed["y"] - 30 / css), 0.05)
              and driver.find_element(By.ID, "linecut-caption").text.startswith("(25, 14) → (36, 8)"),
              "Shift and a drag pan: %r after %r" % (panned, zoomed))
        action = ActionBuilder(driver)
        action.pointer_action.move_to(driver.find_element(By.ID, "image-area")).pointer_down(MouseButton.MIDDLE) \
            .move_by(25, -20).pointer_up(MouseButton.MIDDLE)
        action.perform()
        middle = zoom_of(driver)
        check(middle is not None and near((middle["x"], middle["y"]), (panned["x"] - 25 / css, panned["y"] + 20 / css), 0.05)
              and driver.find_element(By.ID, "linecut-caption").text.startswith("(25, 14) → (36, 8)"),
              "the middle button pans: %r" % middle)
        driver.save_screenshot(os.path.join(SCREENSHOTS, "16-zoomed.png"))

        # The keys: + and - about the frame's centre, 0 to fit; the arrows still step the images.
        body = driver.find_element(By.TAG_NAME, "body")
        body.send_keys("+")
        bigger = zoom_of(driver)
        check(bigger is not None and abs(bigger["scale"] - middle["scale"] * root2) < 1e-6
              and near((bigger["x"], bigger["y"]), (middle["x"], middle["y"]), 0.05), "+ zooms in: %r after %r" % (bigger, middle))
        body.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "1") and zoom_of(driver) == bigger, "an arrow steps the image, the zoom kept")
        body.send_keys("-")
        check(abs(zoom_of(driver)["scale"] - middle["scale"]) < 1e-6, "- zooms out: %r" % zoom_of(driver))
        # Out past the fit: it stops there.
        wheel(driver, "image-area", (0, 0), 500)
        check(zoom_of(driver) is None and text_is(driver, "zoom-level", "fit")
              and near(list(box_of(driver, "image").values()), list(box_of(driver, "image-area").values()), 0.5),
              "the wheel out stops at the fit: %r, %r" % (zoom_of(driver), box_of(driver, "image")))
        body.send_keys("+")
        check(zoom_of(driver) is not None, "+ at the fit zooms in")
        body.send_keys("0")
        check(zoom_of(driver) is None, "0 fits")
        driver.find_element(By.ID, "zoom-one").click()
        check(zoom_of(driver)["scale"] == 1 and text_is(driver, "zoom-level", "1 : 1")
              and box_of(driver, "image")["width"] == columns, "1 : 1: %r" % zoom_of(driver))
        driver.find_element(By.ID, "zoom-fit").click()
        check(zoom_of(driver) is None, "the fit button")

        # The Fourier view zooms and pans on its own; a plain drag pans it; 0 fits the panel last used.
        driver.find_element(By.ID, "show-fourier").click()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "Fourier view")
        wheel(driver, "image-area", (0, 0), -100)
        image_zoom = zoom_of(driver)
        fourier_frame = box_of(driver, "fourier-area")
        at = offset_at(None, fourier_frame, 30, 12, columns, rows)
        hover(driver, "fourier-area", at)
        said = driver.find_element(By.ID, "fourier-readout").text
        wheel(driver, "fourier-area", at, -300)
        hover(driver, "fourier-area", (at[0] + 1, at[1]))
        hover(driver, "fourier-area", at)
        spectral = zoom_of(driver, "fourier")
        check(spectral is not None and abs(spectral["scale"] - fourier_frame["width"] / columns * root2 ** 3) < 0.1
              and zoom_of(driver) == image_zoom and said.startswith("u 0.4000 v -0.6400")
              and driver.find_element(By.ID, "fourier-readout").text == said,
              "the Fourier view zoomed about the pointer: %r, readout %r" % (spectral, said))
        ActionChains(driver).move_to_element(driver.find_element(By.ID, "fourier-area")).click_and_hold() \
            .move_by_offset(30, 0).release().perform()
        check(abs(zoom_of(driver, "fourier")["x"] - (spectral["x"] - 30 / spectral["scale"])) < 0.05, "a drag pans the Fourier view")
        body.send_keys("0")
        check(zoom_of(driver, "fourier") is None and zoom_of(driver) == image_zoom, "0 fits the Fourier view, the panel last used")
        driver.find_element(By.ID, "fourier-zoom-one").click()
        check(zoom_of(driver, "fourier")["scale"] == 1 and box_of(driver, "fourier")["width"] == columns, "the Fourier view at 1 : 1")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)

        # A zoom given by the page's address, set before the data set comes and drawn from the start.
        driver.get("http://%s/?token=%s&image_zoom=30,12.5,20.5" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0") and text_is(driver, "zoom-level", "30 : 1"), "a zoom set before the start")
        hover(driver, "image-area", (0, 0))
        drawn = box_of(driver, "image")
        frame = box_of(driver, "image-area")
        check(readout_pixel(driver) == (12, 20) and abs(drawn["width"] - columns * 30) < 0.5
              and abs(drawn["left"] + 12.5 * 30 - (frame["left"] + frame["width"] / 2)) < 1,
              "drawn at that zoom from the start: %r, %r" % (drawn, driver.find_element(By.ID, "readout").text))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


# The page's screenshot (base64 PNG) against the image canvas: the device pixels over the canvas's box,
# each against the data pixel the zoom puts there. Gives [mismatches, pixels compared, the box in device pixels].
SCREEN_AGAINST_CANVAS = """
const [shot, done] = [arguments[0], arguments[arguments.length - 1]];
const bytes = Uint8Array.from(atob(shot), (c) => c.charCodeAt(0));
createImageBitmap(new Blob([bytes], { type: 'image/png' }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' })
  .then((bitmap) => {
    const screen = document.createElement('canvas');
    screen.width = bitmap.width;
    screen.height = bitmap.height;
    const s = screen.getContext('2d');
    s.drawImage(bitmap, 0, 0);
    const ratio = window.devicePixelRatio;
    const map = document.getElementById('image');
    const data = map.getContext('2d').getImageData(0, 0, map.width, map.height).data;
    const box = map.getBoundingClientRect();
    const frame = document.getElementById('image-area').getBoundingClientRect();
    const left = Math.round(Math.max(box.left, frame.left) * ratio), top = Math.round(Math.max(box.top, frame.top) * ratio);
    const right = Math.round(Math.min(box.right, frame.right) * ratio), bottom = Math.round(Math.min(box.bottom, frame.bottom) * ratio);
    const pixels = s.getImageData(left, top, right - left, bottom - top).data;
    const per = (box.width * ratio) / map.width;
    let wrong = 0;
    for (let y = top; y < bottom; y++) {
      for (let x = left; x < right; x++) {
        const i = Math.floor((x - box.left * ratio) / per), j = Math.floor((y - box.top * ratio) / per);
        const p = 4 * ((y - top) * (right - left) + (x - left)), q = 4 * (j * map.width + i);
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(pixels[p + c] - data[q + c]))) > 0) { wrong += 1; }
      }
    }
    done([wrong, (right - left) * (bottom - top), [box.left * ratio, box.top * ratio, box.width * ratio, box.height * ratio]]);
  }, (error) => done(String(error)));
"""


def one_to_one(driver, folder):
    """A screen of two device pixels to the CSS pixel: "1 : 1" draws the 256 x 256 map one data pixel to a
    device pixel, pixel for pixel as its canvas holds it, and a zoom of 3 device pixels a pixel likewise."""
    print("one to one: a data pixel per device pixel on a screen of devicePixelRatio 2, read off a screenshot")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1200, "height": 800, "deviceScaleFactor": 2, "mobile": False})
    try:
        with Viewer(VIEW, folder) as viewer:
            driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
            check(text_is(driver, "image-number", "0") and driver.execute_script("return devicePixelRatio") == 2,
                  "image 0 at devicePixelRatio 2")
            driver.find_element(By.ID, "zoom-one").click()
            check(text_is(driver, "zoom-level", "1 : 1") and box_of(driver, "image")["width"] == 128, "256 pixels in 128 CSS pixels")
            for scale in (1, 3):
                if scale == 3:
                    driver.execute_async_script(
                        "const [zoom, done] = arguments; import('./state.js').then(({ set }) => set({ zoom })).then(done)",
                        {"image": {"scale": 3, "x": 100.5, "y": 60}})
                wrong, compared, box = driver.execute_async_script(SCREEN_AGAINST_CANVAS, driver.get_screenshot_as_base64())
                check(wrong == 0 and compared > 10000 and all(v == round(v) for v in box[:2]),
                      "%d device pixels a data pixel: %d of %d device pixels not the canvas's, canvas at %r"
                      % (scale, wrong, compared, box))
            driver.save_screenshot(os.path.join(SCREENSHOTS, "17-device-pixels.png"))
            errors = console_errors(driver)
            check(errors == [], "console errors: %r" % errors)
            driver.get("about:blank")
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def in_view(driver, element_id):
    box = box_of(driver, element_id)
    return box["top"] >= 0 and box["left"] >= 0 and box["bottom"] <= driver.execute_script("return innerHeight") \
        and box["right"] <= driver.execute_script("return innerWidth")


def layout(driver, folder):
    """The panels take the window's room: the 256 x 256 map at 1024 x 700 one to one at the least, the
    Fourier view too, and at 1440 x 900 500 pixels wide at the least; the map in sight without scrolling
    and while the page scrolls to the line cut and the Fourier view. Screenshots of a zoomed slope map
    with its scale bar at both sizes."""
    print("layout: the map's size at 1024 x 700 and 1440 x 900, held in sight; zoomed screenshots")
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1", "--scan-size", "50", "50")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        set_field(driver, "window", "3")
        set_field(driver, "image-input", "40")
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("viridis")
        check(waits_for(driver, lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith(
            "/api/map.tif?k=40&kind=slope&window=3&bias=-1,1&scan_size=50,50")), "slope map of image 40")
        for width, height, least in ((1024, 700, 256), (1440, 900, 500)):
            driver.set_window_size(width, height)
            check(waits_for(driver, lambda d: d.execute_script("return innerWidth") == width), "window %d wide" % width)
            time.sleep(0.5)
            driver.execute_script("window.scrollTo(0, 0)")
            drawn = box_of(driver, "image")
            check(drawn["width"] >= least and drawn["height"] >= least and in_view(driver, "image-area")
                  and driver.execute_script("return document.documentElement.scrollWidth <= innerWidth"),
                  "%d x %d: the map %.0f x %.0f pixels, in sight" % (width, height, drawn["width"], drawn["height"]))
            # Twice the fit, about the place between the two defects, the scale bar over it.
            between = offset_at(None, box_of(driver, "image-area"), 128, 132, 256, 256)
            wheel(driver, "image-area", between, -200)
            check(waits_for(driver, lambda d: (scale_bar(d) or [""])[0] == "5 nm"), "zoomed, scale bar: %r" % scale_bar(driver))
            hover(driver, "image-area", between)
            driver.save_screenshot(os.path.join(SCREENSHOTS, "18-zoomed-slope-%dx%d.png" % (width, height)))
            driver.find_element(By.ID, "zoom-fit").click()
        # With the line cut and the Fourier view: the page scrolls to them, the map stays in sight.
        driver.set_window_size(1024, 700)
        time.sleep(0.5)
        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (40, 200), (200, 60), 256, 256)
        driver.find_element(By.ID, "show-fourier").click()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")
                        and d.find_element(By.ID, "linecut-bar").get_attribute("data-ticks")), "line cut and Fourier view")
        time.sleep(0.5)
        fourier_box = box_of(driver, "fourier")
        driver.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
        time.sleep(0.3)
        check(fourier_box["width"] >= 256 and in_view(driver, "fourier-area") and in_view(driver, "image-area")
              and box_of(driver, "image")["width"] >= 256,
              "1024 x 700, scrolled to the Fourier view (%.0f pixels wide): the map in sight" % fourier_box["width"])
        driver.save_screenshot(os.path.join(SCREENSHOTS, "19-scrolled-1024x700.png"))
        driver.set_window_size(1400, 900)
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")


# The PNG file saved last, decoded: [width, height, distinct colours, where the image canvas's pixels
# lie in it as blocks of 2 x 2 (null if nowhere), and how many of its pixels have the colour given].
SAVED_PNG = """
const [colour, done] = [arguments[0], arguments[arguments.length - 1]];
const file = window.recorded.saved.filter((f) => f.name !== null).pop();
createImageBitmap(file.blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' }).then((bitmap) => {
  const c = document.createElement('canvas');
  c.width = bitmap.width;
  c.height = bitmap.height;
  const g = c.getContext('2d');
  g.drawImage(bitmap, 0, 0);
  const png = g.getImageData(0, 0, c.width, c.height).data;
  const map = document.getElementById('image');
  const m = map.getContext('2d').getImageData(0, 0, map.width, map.height).data;
  const same = (x, y, i, j) => [0, 1, 2].every((k) => png[4 * (y * c.width + x) + k] === m[4 * (j * map.width + i) + k]);
  let found = null;
  for (let y = 0; y + 2 * map.height <= c.height && !found; y++) {
    for (let x = 0; x + 2 * map.width <= c.width && !found; x++) {
      let ok = true;
      for (let j = 0; j < map.height && ok; j++) {
        for (let i = 0; i < map.width && ok; i++) {
          ok = same(x + 2 * i, y + 2 * j, i, j) && same(x + 2 * i + 1, y + 2 * j, i, j)
            && same(x + 2 * i, y + 2 * j + 1, i, j) && same(x + 2 * i + 1, y + 2 * j + 1, i, j);
        }
      }
      if (ok) { found = [x, y]; }
    }
  }
  const seen = new Set();
  let coloured = 0;
  for (let i = 0; i < png.length; i += 4) {
    seen.add((png[i] << 16) | (png[i + 1] << 8) | png[i + 2]);
    coloured += colour && png[i] === colour[0] && png[i + 1] === colour[1] && png[i + 2] === colour[2] ? 1 : 0;
  }
  done([c.width, c.height, seen.size, found, coloured]);
}, (error) => done(String(error)));
"""


def save_figure(driver, button_id):
    """Clicks the button; the file saved: {name, data, inDocument}, or None."""
    record_downloads(driver)
    driver.find_element(By.ID, button_id).click()
    return saved_file(driver)


def figures(driver, folder):
    """Each panel's figure: a PNG file named after its product, at twice the panel's size, the map in it
    pixel for pixel as 2 x 2 blocks, the kept marks drawn; the spectra as an SVG drawing with a path per
    curve."""
    print("figures: PNG files of every panel at twice their size, the spectra's SVG drawing")
    columns, rows = 48, 40
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1", "--scan-size", "15", "12.5")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        Select(driver.find_element(By.ID, "colour-map")).select_by_value("viridis")
        set_field(driver, "image-input", "30")
        check(waits_for(driver, lambda d: download_address(d.find_element(By.ID, "download-tiff")).endswith(
            "/api/map.tif?k=30&kind=slope&window=5&bias=-1,1&scan_size=15,12.5")), "slope map of image 30")
        # At 1 : 1, the map is 48 x 40 CSS pixels: in the figure, 96 x 80 pixels, each data pixel a block of 2 x 2.
        driver.find_element(By.ID, "zoom-one").click()
        saved = save_figure(driver, "figure-image")
        width, height, count, found, _ = driver.execute_async_script(SAVED_PNG, None)
        frame = box_of(driver, "image-area")
        check(saved is not None and saved["name"] == "tz1_slope5_30.png" and saved["data"][:8] == b"\x89PNG\r\n\x1a\n"
              and width % 2 == 0 and height % 2 == 0 and width > 2 * frame["width"] and height > 2 * frame["height"]
              and found is not None and count > 100,
              "the image's figure %r: %d x %d for a frame of %r, %d colours, the map at %r"
              % (saved and saved["name"], width, height, (frame["width"], frame["height"]), count, found))

        # Spectra kept and shown, a line and the Fourier view.
        driver.find_element(By.ID, "zoom-fit").click()
        drag(driver, (20, 15), (20, 15), columns, rows)
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 20, y 15 (6.41 nm, 4.84 nm)"), "pixel 20, 15")
        driver.find_element(By.ID, "keep-spectrum").click()
        drag(driver, (10, 12), (10, 12), columns, rows)
        check(text_is(driver, "spectrum-caption", "Spectrum of pixel x 10, y 12 (3.28 nm, 3.91 nm)"), "pixel 10, 12")
        saved = save_figure(driver, "figure-image")
        width, _, count, _, kept = driver.execute_async_script(SAVED_PNG, [31, 119, 180])
        check(saved is not None and kept > 20, "the kept spectrum's mark in the image's figure: %d pixels" % kept)

        saved = save_figure(driver, "figure-spectrum")
        width, height, count, _, curve = driver.execute_async_script(SAVED_PNG, [44, 17, 95])
        plot = box_of(driver, "spectrum-plot")
        check(saved is not None and saved["name"] == "ts1_spectra.png" and width == 2 * round(plot["width"])
              and height > 2 * plot["height"] and curve > plot["width"], "the spectra's figure %r: %d x %d for a plot of %r, "
              "%d pixels of the shown spectrum's curves" % (saved and saved["name"], width, height, (plot["width"], plot["height"]), curve))
        saved = save_figure(driver, "figure-spectrum-svg")
        try:
            drawing = ElementTree.fromstring(saved["data"])
        except (ElementTree.ParseError, TypeError) as error:
            drawing = None
            check(False, "the SVG drawing parses: %s" % error)
        if drawing is not None:
            curves = {}
            for path in drawing.iter("{http://www.w3.org/2000/svg}path"):
                # A curve: a line through every image's value (60 images).
                if path.get("d", "").count("L") >= 50:
                    curves[path.get("stroke")] = curves.get(path.get("stroke"), 0) + 1
            check(saved["name"] == "ts1_spectra.svg" and drawing.get("width") == str(round(plot["width"]))
                  and curves == {"#2c115f": 2, "#1f77b4": 2}
                  and any("dI/dV (counts/V)" == t.text for t in drawing.iter("{http://www.w3.org/2000/svg}text")),
                  "the SVG drawing %r: curves by colour %r" % (saved["name"], curves))

        Select(driver.find_element(By.ID, "draw-mode")).select_by_value("line")
        drag(driver, (5, 30), (40, 8), columns, rows)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "linecut-bar").get_attribute("data-ticks")), "line cut")
        saved = save_figure(driver, "figure-linecut")
        width, height, count, _, _ = driver.execute_async_script(SAVED_PNG, None)
        area = box_of(driver, "linecut-area")
        check(saved is not None and saved["name"] == "tz1_linecut_5-30_40-8_slope5.png" and width == 2 * round(area["width"])
              and height > 2 * area["height"] and count > 100,
              "the line cut's figure %r: %d x %d for %r" % (saved and saved["name"], width, height, (area["width"], area["height"])))
        driver.find_element(By.ID, "show-fourier").click()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "Fourier view")
        saved = save_figure(driver, "figure-fourier")
        width, height, count, _, _ = driver.execute_async_script(SAVED_PNG, None)
        frame = box_of(driver, "fourier-area")
        check(saved is not None and saved["name"] == "tz1_slope5_30_fourier.png" and width % 2 == 0
              and width > 2 * frame["width"] and height > 2 * frame["height"] and count > 100,
              "the Fourier view's figure %r: %d x %d" % (saved and saved["name"], width, height))
        check(saved is not None and saved["inDocument"], "saved as every download is")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")




# The requests of the dispersion cut, the peak and gap maps and the Fourier
# view's options, watched in the page: window.stub.asked holds every such
# request, with whether it was aborted; window.stub.delay holds it back
# before it is sent, window.stub.answered counts the answers.
STUB = """
window.stub = { asked: [], delay: 0, answered: 0 };
const original = window.fetch;
window.fetch = async (address, options = {}) => {
  const text = String(address);
  const wanted = /^\\/api\\/(qcut|map\\?(.*&)?kind=(peak|gap)|fourier\\?.*(apodise|symmetry|mirror)=)/.test(text);
  if (!wanted) {
    return original(address, options);
  }
  const record = { address: text, aborted: false };
  window.stub.asked.push(record);
  options.signal?.addEventListener('abort', () => { record.aborted = true; });
  await new Promise((resolve) => { setTimeout(resolve, window.stub.delay); });
  if (record.aborted) {
    throw new DOMException('Aborted', 'AbortError');
  }
  const answer = await original(address, options);
  window.stub.answered += 1;
  return answer;
};
"""


def with_stub(driver):
    """Watches those requests in every page the browser opens from now on; returns what stops it."""
    added = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": STUB})
    return lambda: driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})


def stub_asked(driver):
    return driver.execute_script("return window.stub.asked.map((r) => [r.address, r.aborted])")


def latest_asked(driver):
    """The last map, cut and Fourier view asked for."""
    last = {}
    for address, _ in stub_asked(driver):
        last[address.split("?")[0]] = address
    return last


def answer(viewer, path):
    """The floats of one of the requests above, as the viewer gives them."""
    return floats(fetch(viewer, path))


def fourier_drag(driver, start, end, columns, rows):
    """A drag on the Fourier view (fitted) from the middle of column, row start to end's."""
    canvas = driver.find_element(By.ID, "fourier")
    size = canvas.size

    def offset(i, j):
        return (int((i + 0.5) * size["width"] / columns - size["width"] / 2),
                int((j + 0.5) * size["height"] / rows - size["height"] / 2))
    ActionChains(driver).move_to_element_with_offset(canvas, *offset(*start)).click_and_hold() \
        .move_to_element_with_offset(canvas, *offset(*end)).release().perform()


def qcut(driver, folder):
    """The Fourier view's window, symmetry and mirror sent with its request; a line drawn on it (its drag
    set to draw) asks for its dispersion cut with them and the view's kind, drawn L x n from the answer with
    q down and the bias across, read out under the mouse; a newer line aborts the older one's request,
    whose progress is shown; its TIFF file and figure."""
    print("qcut: the Fourier view's options, a q line's dispersion cut, its readout, TIFF file and figure")
    columns, rows, images = 48, 40, 60
    unstub = with_stub(driver)
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1", "--scan-size", "15", "12.5")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        driver.find_element(By.ID, "show-fourier").click()
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "Fourier view")
        Select(driver.find_element(By.ID, "fourier-window")).select_by_value("hann")
        Select(driver.find_element(By.ID, "fourier-symmetry")).select_by_value("6")
        driver.find_element(By.ID, "fourier-mirror").click()
        wanted = "/api/fourier?k=0&apodise=hann&symmetry=6&mirror=x&scan_size=15,12.5"
        check(waits_for(driver, lambda d: [a for a, _ in stub_asked(d)][-1:] == [wanted]
                        and "Hann window, 6-fold symmetrised, mirrored across u" in d.find_element(By.ID, "fourier-caption").text),
              "Fourier view asked with its options: %r" % stub_asked(driver))

        # A plain drag pans until the drag is set to draw a line.
        fourier_drag(driver, (30, 20), (40, 20), columns, rows)
        check(driver.find_element(By.ID, "qcut-panel").is_displayed() is False, "a plain drag draws no line while it pans")
        Select(driver.find_element(By.ID, "fourier-draw")).select_by_value("line")
        driver.execute_script("window.stub.delay = 1500")
        fourier_drag(driver, (24, 20), (34, 30), columns, rows)
        fourier_drag(driver, (30, 20), (40, 20), columns, rows)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "progress").is_displayed(), 3),
              "the cut's progress shown while it is made")
        path = "/api/qcut?i0=30&j0=20&i1=40&j1=20&kind=value&apodise=hann&symmetry=6&mirror=x&scan_size=15,12.5"
        values = answer(viewer, path)
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(values), "qcut", (images, 11))),
              "the cut drawn from the answer, 11 points x 60 images")
        cuts = [(a, aborted) for a, aborted in stub_asked(driver) if a.startswith("/api/qcut")]
        check(cuts == [(path.replace("30&j0=20&i1=40&j1=20", "24&j0=20&i1=34&j1=30"), True), (path, False)],
              "the first line's request aborted by the second's: %r" % cuts)
        check(text_is(driver, "qcut-caption", "(30, 20) → (40, 20) on the Fourier view, 11 points, q to 0.6667 1/nm, "
                      "Hann window, 6-fold symmetrised, mirrored across u"), "caption: %r"
              % driver.find_element(By.ID, "qcut-caption").text)

        # Point 4 (column 34: q 4 / 15 nm), image 30 (its bias 1/59 V).
        canvas = driver.find_element(By.ID, "qcut")
        size = canvas.size
        ActionChains(driver).move_to_element_with_offset(
            canvas, int(30.5 * size["width"] / images - size["width"] / 2),
            int(4.5 * size["height"] / 11 - size["height"] / 2)).perform()
        readout = driver.find_element(By.ID, "qcut-readout").text
        check(readout.startswith("q 0.2667 1/nm (point 4, column 34 row 20), image 30 · 0.017 V: |F| ")
              and close(float(readout.split("|F| ")[1]), values[4 * images + 30]), "readout: %r" % readout)
        check(waits_for(driver, lambda d: d.execute_script(
            "return document.querySelectorAll('#fourier-overlay line').length") == 2
            and d.execute_script("return document.querySelectorAll('#fourier-overlay circle').length") == 2),
            "the line and the hovered point marked on the Fourier view")
        check(download_address(driver.find_element(By.ID, "download-qcut")) == path.replace("/api/qcut", "/api/qcut.tif")
              .replace("&scan_size=15,12.5", "&bias=-1,1&scan_size=15,12.5"), "TIFF address: %r"
              % download_address(driver.find_element(By.ID, "download-qcut")))

        # The view's kind: differences of neighbours give n - 1 images, slopes go with the bias.
        driver.execute_script("window.stub.delay = 0")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        conductance = answer(viewer, path.replace("kind=value", "kind=conductance"))
        check(waits_for(driver, lambda d: shows_values(d, log_scaled(conductance), "qcut", (images - 1, 11))),
              "the cut of the differences of neighbours, 59 columns")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("slope")
        slope = path.replace("kind=value", "kind=slope&window=5").replace("&scan_size", "&bias=-1,1&scan_size")
        check(waits_for(driver, lambda d: [a for a, _ in stub_asked(d) if a.startswith("/api/qcut")][-1] == slope),
              "the cut of the slopes asked with the bias: %r" % stub_asked(driver)[-1:])
        saved = save_figure(driver, "figure-qcut")
        check(saved is not None and saved["name"] == "tz1_qcut_30-20_40-20_slope5.png"
              and saved["data"][:8] == b"\x89PNG\r\n\x1a\n", "figure: %r" % (saved and saved["name"]))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")
    unstub()


def peak_gap(driver, folder):
    """The peak and gap views: their maps asked for with their fields, the window and the bias, drawn from
    the answer, in V (images without a bias) on the colour bar and in the readout; the slider steps the
    image marked elsewhere without asking for the map again; the TIFF file's address."""
    print("peak_gap: peak and gap maps, their fields, units and readout")
    columns, rows, images = 48, 40, 60
    unstub = with_stub(driver)
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        driver.get("http://%s/?token=%s" % (viewer.host, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("peak")
        check(driver.find_element(By.ID, "peak-fields").is_displayed() and driver.find_element(By.ID, "window").is_displayed()
              and not driver.find_element(By.ID, "gap-fields").is_displayed(), "the peak's fields and the window shown")
        set_field(driver, "peak-first", "10")
        set_field(driver, "peak-last", "30")
        path = "/api/map?kind=peak&first=10&last=30&window=5&bias=-1,1"
        peak = answer(viewer, path)
        check(waits_for(driver, lambda d: [a for a, _ in stub_asked(d)][-1:] == [path]
                        and shows_values(d, peak, "image", (columns, rows))), "peak map asked and drawn: %r" % stub_asked(driver))
        bar = driver.find_element(By.ID, "colour-bar").get_attribute("aria-label")
        check(bar.startswith("peak of dI/dV over images 10–30, window ±5 (V):"), "colour bar: %r" % bar)
        hover(driver, "image", offset_of(driver, 7, 3, columns, rows))
        readout = driver.find_element(By.ID, "readout").text
        check(readout.startswith("x 7 y 3") and "peak %.4f V (over images 10–30, window ±5)" % peak[3 * columns + 7]
              in readout, "readout: %r" % readout)
        asked = len(stub_asked(driver))
        body = driver.find_element(By.TAG_NAME, "body")
        for _ in range(3):
            body.send_keys(Keys.ARROW_RIGHT)
        check(text_is(driver, "image-number", "3") and len(stub_asked(driver)) == asked,
              "stepping keeps the map: %r" % stub_asked(driver)[asked:])

        Select(driver.find_element(By.ID, "view-mode")).select_by_value("gap")
        gap = answer(viewer, "/api/map?kind=gap&centre=29&range=20&window=5&bias=-1,1")
        check(waits_for(driver, lambda d: [a for a, _ in stub_asked(d)][-1:] == ["/api/map?kind=gap&centre=29&range=20&window=5&bias=-1,1"]
                        and shows_values(d, gap, "image", (columns, rows))), "gap map about the middle image")
        set_field(driver, "gap-centre", "35")
        set_field(driver, "gap-range", "8")
        set_field(driver, "window", "3")
        set_field(driver, "bias-first", "")
        set_field(driver, "bias-last", "")
        path = "/api/map?kind=gap&centre=35&range=8&window=3&bias="
        check(waits_for(driver, lambda d: [a for a, _ in stub_asked(d)][-1:] == [path]),
              "gap map asked without a bias: %r" % stub_asked(driver)[-1:])
        check(waits_for(driver, lambda d: d.find_element(By.ID, "colour-bar").get_attribute("aria-label").startswith(
            "gap of dI/dV over image 35 ±8, window ±3 (images):")), "in images without a bias: %r"
            % driver.find_element(By.ID, "colour-bar").get_attribute("aria-label"))
        check(download_address(driver.find_element(By.ID, "download-tiff")) == path.replace("/api/map", "/api/map.tif"),
              "TIFF address %r" % download_address(driver.find_element(By.ID, "download-tiff")))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")
    unstub()


def qpi_address(driver, scratch):
    """The Fourier view's options, its drag, the q line, the peak and gap fields and the cut's colours in
    the address: after a reload the same controls and the same requests; values that do not fit left out."""
    print("qpi_address: the Fourier view's options, the q line, peak and gap in the address")
    columns, rows = 48, 40
    folder = os.path.join(scratch, "measurement")
    unstub = with_stub(driver)
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1")) as viewer:
        base = "http://%s/" % viewer.host
        driver.get("%s?token=%s" % (base, viewer.token))
        check(text_is(driver, "image-number", "0"), "image 0 shown first")
        driver.find_element(By.ID, "show-fourier").click()
        Select(driver.find_element(By.ID, "fourier-window")).select_by_value("hann")
        Select(driver.find_element(By.ID, "fourier-symmetry")).select_by_value("4")
        driver.find_element(By.ID, "fourier-mirror").click()
        Select(driver.find_element(By.ID, "fourier-draw")).select_by_value("line")
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks")), "Fourier view")
        fourier_drag(driver, (24, 20), (36, 12), columns, rows)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "qcut-bar").get_attribute("data-ticks")), "cut drawn")
        Select(driver.find_element(By.ID, "qcut-colour-map")).select_by_value("viridis")
        Select(driver.find_element(By.ID, "qcut-contrast")).select_by_value("range")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("peak")
        set_field(driver, "peak-first", "10")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("gap")
        set_field(driver, "gap-centre", "35")
        set_field(driver, "gap-range", "8")
        wanted = {"bias": "-1,1", "view": "gap", "peak": "10,", "gap": "35,8", "fourier": "1", "fourier_window": "hann",
                  "fourier_symmetry": "4", "fourier_mirror": "1", "fourier_draw": "line", "q_line": "24,20,36,12",
                  "qcut_colours": "viridis,range"}
        check(waits_for(driver, lambda d: address_query(d) == wanted), "address: %r" % address_query(driver))
        # A gap map has no Fourier view of its own: the map and the cut alone are asked for again.
        asked = {path: address for path, address in latest_asked(driver).items() if path != "/api/fourier"}
        driver.refresh()
        check(waits_for(driver, lambda d: d.execute_script("return window.stub.answered") >= 2), "answered after a reload")
        again = latest_asked(driver)
        controls = [driver.find_element(By.ID, i).get_attribute("value") for i in
                    ("view-mode", "peak-first", "peak-last", "gap-centre", "gap-range", "fourier-window", "fourier-symmetry",
                     "fourier-draw", "qcut-colour-map", "qcut-contrast")]
        check(address_query(driver) == wanted and again == asked
              and controls == ["gap", "10", "59", "35", "8", "hann", "4", "line", "viridis", "range"]
              and driver.find_element(By.ID, "fourier-mirror").is_selected()
              and driver.find_element(By.ID, "qcut-panel").is_displayed()
              and driver.find_element(By.ID, "fourier-caption").text.startswith("No Fourier view of a peak or gap map"),
              "after a reload: address %r, asked %r (before %r), controls %r" % (address_query(driver), again, asked, controls))

        # Values that do not fit: a line outside the Fourier view, a symmetry not offered, a peak past the last image.
        driver.get("%s?fourier_symmetry=5&q_line=1,2,48,3&peak=70,80&gap=x,0&fourier_window=blackman&token=%s"
                   % (base, viewer.token))
        check(waits_for(driver, lambda d: address_query(d) == {"bias": "-1,1", "peak": "59,59", "gap": ",1"}),
              "values that do not fit: %r" % address_query(driver))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")
    unstub()



def qpi_screenshots(driver, scratch):
    """Screenshots on the example measurement: the Fourier view with a Hann window and 6-fold symmetry,
    the dispersion cut of a line from the zero frequency outwards, and the gap map about 0 V."""
    print("qpi_screenshots: the Fourier view's options, the dispersion cut and the gap map of the example measurement")
    folder = os.path.join(scratch, "example")
    if not os.path.isdir(folder):
        subprocess.run([EXAMPLE, "--measurement", folder], check=True, stdout=subprocess.DEVNULL)
    size = 256
    unstub = with_stub(driver)
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-1", "1", "--scan-size", "50", "50")) as viewer:
        driver.get("http://%s/?token=%s&image=300&fourier=1&fourier_window=hann&fourier_symmetry=6&fourier_draw=line"
                   "&fourier_colours=inferno,percentiles&qcut_colours=inferno,percentiles&gap_colours=viridis,percentiles"
                   % (viewer.host, viewer.token))
        check(waits_for(driver, lambda d: d.find_element(By.ID, "fourier-bar").get_attribute("data-ticks"), 60),
              "Fourier view of image 300")
        driver.execute_script("document.getElementById('fourier-panel').scrollIntoView()")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "30-fourier-hann-6-fold.png"))
        fourier_drag(driver, (size // 2, size // 2), (size // 2 + 40, size // 2), size, size)
        check(waits_for(driver, lambda d: d.find_element(By.ID, "qcut-bar").get_attribute("data-ticks"), 300),
              "dispersion cut of the example")
        canvas = driver.find_element(By.ID, "qcut")
        ActionChains(driver).move_to_element_with_offset(canvas, 0, 0).perform()
        driver.save_screenshot(os.path.join(SCREENSHOTS, "31-qcut.png"))
        saved = save_figure(driver, "figure-qcut")
        if saved:
            with open(os.path.join(SCREENSHOTS, "31-qcut-figure.png"), "wb") as out:
                out.write(saved["data"])
        driver.find_element(By.ID, "show-fourier").click()
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("gap")
        set_field(driver, "gap-range", "40")
        check(waits_for(driver, lambda d: d.find_element(By.ID, "colour-bar").get_attribute("aria-label").startswith(
            "gap of dI/dV over image 199 ±40"), 300), "gap map of the example")
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(SCREENSHOTS, "32-gap.png"))
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)
        driver.get("about:blank")
    unstub()


with tempfile.TemporaryDirectory(prefix="citsconv-view-browser-") as scratch:
    folder = os.path.join(scratch, "data")
    subprocess.run([EXAMPLE, folder], check=True, stdout=subprocess.DEVNULL)
    measured = os.path.join(scratch, "measurement")
    subprocess.run([EXAMPLE, "--size", "48", "40", "60", "--measurement", measured], check=True, stdout=subprocess.DEVNULL)
    square = os.path.join(scratch, "square")
    subprocess.run([EXAMPLE, "--size", "256", "256", "60", "--measurement", square], check=True, stdout=subprocess.DEVNULL)
    driver = start_browser(os.path.join(scratch, "profile"))
    # The parts named after the five arguments, else all.
    wanted = sys.argv[6:]
    try:
        for part, where in ((browse, folder), (growing, folder), (measurement, measured), (access, folder),
                            (line_cut, measured), (kept_spectra, measured), (fourier, measured), (store, measured),
                            (downward_sweep, scratch), (scan_size_typed, measured), (scan_size_served, measured),
                            (colour_limits, scratch), (address_state, scratch), (spectrum_plot, scratch),
                            (zoom, measured), (one_to_one, square), (layout, square), (figures, measured),
                            (qcut, measured), (peak_gap, measured), (qpi_address, scratch),
                            (qpi_screenshots, scratch)):
            if not wanted or part.__name__ in wanted:
                part(driver, where)
    finally:
        driver.quit()
    if not wanted or "blocked_storage" in wanted:
        blocked_storage(folder, os.path.join(scratch, "blocked-profile"))
print("%d failures; screenshots in %s" % (len(failures), SCREENSHOTS))
sys.exit(1 if failures else 0)
