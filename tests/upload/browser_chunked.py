#!/usr/bin/python3
"""Drives the sample chunked-upload page in headless Chromium.

    browser_chunked.py PAGE_URL FILE RESUME_ID RESUME_AT

The upload RESUME_ID already holds the file's first RESUME_AT bytes on the
server (sent before by the caller), and the page's stored state says so, as
after a reload in the middle of an upload. The script chooses FILE, presses
Upload and waits for "Done.". Prints "resumed" when the page went on at
RESUME_AT under the stored id, one "percentage N" line per reading of the bar, and
"saved NAME" with the name the download link offers. Exit status 0 when the
upload resumed, the bar moved and ended at 100, and a link was offered.
"""
import json
import os
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    url, path, resume_id, resume_at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        stat = os.stat(path)
        key = "chunked:%s:%d:%d" % (os.path.basename(path), stat.st_size, int(stat.st_mtime * 1000))
        driver.execute_script("localStorage.setItem(arguments[0], arguments[1]);", key,
                              json.dumps({"id": resume_id, "next": resume_at}))
        driver.refresh()
        driver.find_element(By.ID, "file").send_keys(path)
        driver.find_element(By.ID, "send").click()
        seen, resumed, done = [], False, False
        deadline = time.time() + 120
        while time.time() < deadline:
            status = driver.find_element(By.ID, "status").text
            value = driver.find_element(By.ID, "fill").get_attribute("data-percentage")
            if value is not None and (not seen or seen[-1] != int(value)):
                seen.append(int(value))
                print("percentage", value, flush=True)
            if status.startswith("Done."):
                done = True
                break
            if status.startswith("Stopped") or status.startswith("The server"):
                print(status, flush=True)
                break
            time.sleep(0.02)
        saved = None
        if done:
            href = driver.find_element(By.ID, "download").get_attribute("href")
            saved = urllib.parse.parse_qs(urllib.parse.urlparse(href).query)["name"][0]
            print("saved", saved, flush=True)
        # The upload went on under the stored id (a new one would name the
        # saved file), and the first reading of the bar lies past the resumed bytes.
        resumed = bool(saved) and saved.startswith("chunked-%s-" % resume_id) and bool(seen) and seen[0] > resume_at * 100 // stat.st_size
        if resumed:
            print("resumed", flush=True)
        moved = bool(seen) and seen[-1] == 100
        return 0 if resumed and moved and saved else 1
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
