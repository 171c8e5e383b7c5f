"""Python's side of the mail bench: the same messages composed with the email
package (EmailMessage, policy default) and sent with smtplib, over one
connection or a new connection per message. Prints the seconds taken.

  smtplib_peer.py PORT COUNT ATTACHMENT one|new|compose   (compose: no sending)
"""
import smtplib
import sys
import time
from email.message import EmailMessage


def compose(i, attachment, data):
    m = EmailMessage()
    m["From"] = "보내는 사람 <sender@velk.test>"
    m["To"] = "받는 사람 <to@velk.test>"
    m["Subject"] = "벤치 메시지 %d" % i
    m.set_content("본문입니다.\n" * 20)
    m.add_attachment(data, maintype="application", subtype="octet-stream", filename=attachment.rsplit("/", 1)[-1])
    return m


def main():
    port, count, attachment, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    start = time.perf_counter()
    if mode == "compose":
        for i in range(count):
            with open(attachment, "rb") as f:
                data = f.read()
            compose(i, attachment, data).as_bytes()
    elif mode == "one":
        with smtplib.SMTP("127.0.0.1", port) as smtp:
            for i in range(count):
                with open(attachment, "rb") as f:
                    data = f.read()
                smtp.send_message(compose(i, attachment, data))
    else:
        for i in range(count):
            with open(attachment, "rb") as f:
                data = f.read()
            with smtplib.SMTP("127.0.0.1", port) as smtp:
                smtp.send_message(compose(i, attachment, data))
    print("%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
