"""A real S3 server for the tests: moto's, on 127.0.0.1:PORT, with its signature checks on after
the first four requests, which make an IAM user allowed everything and its key. It puts the files
of FOLDER into the private bucket BUCKET under their names, writes "KEY_ID SECRET" into the file
READY, and serves until it is stopped.

Usage: moto_fixture.py PORT BUCKET FOLDER READY"""
import json
import os
import signal
import sys

# Read by moto when it is imported: every request after these is checked against IAM's keys.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"

import boto3  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402


def main():
    port, bucket, folder, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    anyone = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="x",
                  aws_secret_access_key="x")
    iam = boto3.client("iam", **anyone)
    iam.create_user(UserName="tester")
    iam.put_user_policy(UserName="tester", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17",
         "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="tester")["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id=key["AccessKeyId"],
                      aws_secret_access_key=key["SecretAccessKey"])
    s3.create_bucket(Bucket=bucket)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            s3.put_object(Bucket=bucket, Key=name, Body=f.read())
    with open(ready + ".part", "w") as f:
        f.write(f"{key['AccessKeyId']} {key['SecretAccessKey']}\n")
    os.rename(ready + ".part", ready)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
