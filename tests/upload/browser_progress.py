#!/usr/bin/python3
"""Drives the sample upload page in headless Chromium: chooses a large file,
presses Upload, and reads the progress bar while the upload runs.

    browser_progress.py FORM_URL FILE

Prints one line per reading of the bar ("percentage N"), then "received" when
the page lists the file. Exit status 0 when the bar was seen between 0 and 100
and then at 100, 1 otherwise.
"""
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    url, path = sys.argv[1], sys.argv[2]
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        driver.find_element(By.NAME, "files").send_keys(path)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        seen = []
        deadline = time.time() + 120
        received = False
        while time.time() < deadline:
            value = driver.find_element(By.ID, "fill").get_attribute("data-percentage")
            if value is not None and (not seen or seen[-1] != int(value)):
                seen.append(int(value))
                print("percentage", value, flush=True)
            if "Done." in driver.find_element(By.ID, "status").text:
                received = "received" in driver.page_source and "file" in driver.page_source
                break
            time.sleep(0.05)
        value = driver.find_element(By.ID, "fill").get_attribute("data-percentage")
        if value is not None and (not seen or seen[-1] != int(value)):
            seen.append(int(value))
            print("percentage", value, flush=True)
        if received:
            print("received", flush=True)
        moved = any(0 < v < 100 for v in seen) and seen and seen[-1] == 100
        return 0 if moved and received else 1
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
