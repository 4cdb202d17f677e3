"""The page of citsconv-view in a real browser (headless Chromium through
Selenium), used as a person would: keys, slider, a typed number, a click,
a dragged rectangle, the views and colours; and a file that grows while the
page is open. Keeps screenshots in SCREENSHOTS.

    browser_test.py CITSCONV_VIEW CITSCONV_EXAMPLE SCREENSHOTS CHROMIUM CHROMEDRIVER
"""

import os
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


def colours(pixels):
    return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 4)}


def raw_image(viewer, k, minus=None):
    """The image's samples as the interface gives them."""
    query = "k=%d" % k + ("" if minus is None else "&minus=%d" % minus)
    with urllib.request.urlopen("http://%s/api/image?%s&token=%s" % (viewer.host, query, viewer.token)) as r:
        data = r.read()
    return [int.from_bytes(data[i:i + 2], "big", signed=minus is not None) for i in range(0, len(data), 2)]


def grey_as_drawn(values):
    """What the page draws for the values in grey with the image's range as contrast."""
    low, high = min(values), max(values)
    if high == low:
        high = low + 1
    return [max(0, min(255, int((v - low) * 255 / (high - low) + 0.5))) for v in values]


def shows_image(driver, viewer, k, minus=None):
    """The canvas holds image k drawn in grey over its range, pixel for pixel."""
    expected = grey_as_drawn(raw_image(viewer, k, minus))
    drawn = canvas_pixels(driver, "image")[0::4]
    wrong = sum(1 for a, b in zip(drawn, expected) if abs(a - b) > 1)
    return len(drawn) == len(expected) and wrong == 0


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
        check(link.get_attribute("href").endswith("/api/spectrum?x=40&y=22") and link.is_displayed(), "CSV link")
        check(driver.find_element(By.ID, "download-tiff").get_attribute("href").endswith("/api/image.tif?k=12"),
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
        check(driver.find_element(By.ID, "download-csv").get_attribute("href").endswith(
            "/api/spectrum?x=5&y=6&width=10&height=5"), "CSV link of the rectangle")

        # Differences: k + 1 minus k, and k minus another image.
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("conductance")
        check(text_is(driver, "image-number", "12"), "conductance view keeps the image number")
        WebDriverWait(driver, 10).until(
            lambda d: d.find_element(By.ID, "download-tiff").get_attribute("href").endswith("?k=13&minus=12"))
        check(shows_image(driver, viewer, 13, 12), "13 minus 12 drawn as it is")
        Select(driver.find_element(By.ID, "view-mode")).select_by_value("minus")
        minus = driver.find_element(By.ID, "minus-input")
        minus.clear()
        minus.send_keys("3", Keys.ENTER)
        WebDriverWait(driver, 10).until(
            lambda d: d.find_element(By.ID, "download-tiff").get_attribute("href").endswith("?k=12&minus=3"))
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
        with open(path, "ab") as f:
            f.write(data[len(data) * 3 // 8:])
        check(text_is(driver, "missing", "", seconds=8), "new pixels shown within a few seconds")
        check(waits_for(driver, lambda d: (208, 32, 111) not in colours(canvas_pixels(d, "image"))),
              "no pixel drawn as missing")
        errors = console_errors(driver)
        check(errors == [], "console errors: %r" % errors)


with tempfile.TemporaryDirectory(prefix="citsconv-view-browser-") as scratch:
    folder = os.path.join(scratch, "data")
    subprocess.run([EXAMPLE, folder], check=True, stdout=subprocess.DEVNULL)
    driver = start_browser(os.path.join(scratch, "profile"))
    try:
        browse(driver, folder)
        growing(driver, folder)
    finally:
        driver.quit()
print("%d failures; screenshots in %s" % (len(failures), SCREENSHOTS))
sys.exit(1 if failures else 0)
