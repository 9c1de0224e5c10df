// @azure/storage-blob as the other client of an Azurite container, for the TAP tests of Azure
// volumes. Usage: node azure_blob_client.js ENDPOINT COMMAND ARGS... with ENDPOINT the account's
// URL (http://127.0.0.1:PORT/devstoreaccount1); prints what the command reads.
'use strict';
const crypto = require('crypto');
const {
  BlobServiceClient, StorageSharedKeyCredential, generateBlobSASQueryParameters, ContainerSASPermissions,
} = require('@azure/storage-blob');

const ACCOUNT = 'devstoreaccount1';
const KEY = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

async function main() {
  const [endpoint, command, ...args] = process.argv.slice(2);
  const credential = new StorageSharedKeyCredential(ACCOUNT, KEY);
  const service = new BlobServiceClient(endpoint, credential);
  const container = (name) => service.getContainerClient(name);
  switch (command) {
    case 'create':
      await container(args[0]).create();
      break;
    case 'put': {
      // put CONTAINER BLOB TEXT
      const data = Buffer.from(args[2]);
      await container(args[0]).getBlockBlobClient(args[1]).upload(data, data.length);
      break;
    }
    case 'put-many': {
      // put-many CONTAINER PREFIX COUNT
      const count = Number(args[2]);
      for (let i = 0; i < count; i += 50) {
        const batch = [];
        for (let j = i; j < Math.min(count, i + 50); j++) {
          const name = `${args[1]}k${String(j).padStart(4, '0')}`;
          batch.push(container(args[0]).getBlockBlobClient(name).upload('z', 1));
        }
        await Promise.all(batch);
      }
      break;
    }
    case 'hex':
      process.stdout.write((await downloaded(container(args[0]), args[1])).toString('hex'));
      break;
    case 'md5': {
      const data = await downloaded(container(args[0]), args[1]);
      process.stdout.write(`${data.length}|${crypto.createHash('md5').update(data).digest('hex')}`);
      break;
    }
    case 'list': {
      const names = [];
      for await (const blob of container(args[0]).listBlobsFlat({ prefix: args[1] || undefined })) names.push(blob.name);
      process.stdout.write(names.join(','));
      break;
    }
    case 'sas': {
      // A container SAS for read, add, create, write, delete and list, valid for an hour.
      const sas = generateBlobSASQueryParameters({
        containerName: args[0], permissions: ContainerSASPermissions.parse('racwdl'),
        startsOn: new Date(Date.now() - 60e3), expiresOn: new Date(Date.now() + 3600e3),
      }, credential);
      process.stdout.write(sas.toString());
      break;
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

async function downloaded(client, blob) {
  return client.getBlobClient(blob).downloadToBuffer();
}

main().catch((e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });
