'use strict';
// Loads the MonitorService schema at start-up from a descriptor set, either a
// given file or one that Debian's protoc writes from the repository's proto/.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { createFileRegistry, fromBinary } = require('@bufbuild/protobuf');
const { FileDescriptorSetSchema } = require('@bufbuild/protobuf/wkt');

const DEFAULT_PROTO_DIR = path.join(__dirname, '..', '..', 'proto');
const SCHEMA_FILE = 'monitor/v2/monitor_manager.proto';

function compileDescriptorSet(protoDir = DEFAULT_PROTO_DIR) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fakeservice-'));
  const out = path.join(dir, 'monitor.binpb');
  try {
    execFileSync(process.env.PROTOC || 'protoc', [
      '-I', protoDir, '-I', '/usr/include', '--include_imports',
      `--descriptor_set_out=${out}`, SCHEMA_FILE,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function loadSchema(descriptorFile) {
  const bytes = descriptorFile ? fs.readFileSync(descriptorFile) : compileDescriptorSet();
  const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, bytes));
  const service = registry.getService('monitor.v2.MonitorService');
  if (!service) throw new Error('monitor.v2.MonitorService not found in descriptor set');
  const msg = (name) => registry.getMessage(`monitor.v2.${name}`);
  return {
    registry,
    service,
    GetConfigResponse: msg('GetConfigResponse'),
    GetServersResponse: msg('GetServersResponse'),
    SubmitResultsResponse: msg('SubmitResultsResponse'),
  };
}

module.exports = { loadSchema, compileDescriptorSet };
